import { useEffect, useState } from 'preact/hooks';
import { ApiError } from '../lib/api';
import { getConflict, headTime, resolveConflict } from '../lib/conflicts';
import type { ConflictDetail, ConflictHeadAnalysis, ResolveAction } from '../lib/conflicts';
import type { PageProps } from '../routes';
import { Link } from '../nav';
import { PageFrame } from './PageFrame';

// A head's letter: A for the first, B for the second, ...
const letter = (i: number) => String.fromCharCode(65 + i);

const STATUS_LABELS: Record<string, string> = { changed: 'changed', 'only-a': 'only in A', 'only-b': 'only in B' };

function Head({ head, preferred, when }: { head: ConflictHeadAnalysis; preferred: boolean; when: string }) {
  return (
    <section class="panel" aria-label={`Head ${head.label}`} data-testid={`head-${head.label}`}>
      <h2>
        Head {head.label} · {head.sourceAgent} {preferred && <span class="badge state-active">newest</span>}
      </h2>
      <p class="muted small">
        {head.summary}
        {when && ` · ${when}`}
      </p>
      {head.primaryText && <p>{head.primaryText}</p>}
      {head.payloadJson && <pre class="payload">{head.payloadJson}</pre>}
    </section>
  );
}

export default function ConflictDetailPage({ params }: PageProps) {
  const id = params['id'] ?? '';
  const [conflict, setConflict] = useState<ConflictDetail | null>(null);
  const [missing, setMissing] = useState('');
  const [manual, setManual] = useState('');
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState('');
  const [resolved, setResolved] = useState('');
  useEffect(() => {
    setConflict(null);
    setMissing('');
    setResolved('');
    getConflict(id)
      .then(setConflict)
      .catch((e: unknown) => setMissing(e instanceof ApiError ? e.message : String(e)));
  }, [id]);

  const settle = (action: ResolveAction) => {
    setBusy(true);
    setFailure('');
    resolveConflict(id, action, action === 'manual' ? manual : '')
      .then(() => setResolved(action))
      .catch((e: unknown) => setFailure(e instanceof ApiError ? e.message : String(e)))
      .finally(() => setBusy(false));
  };

  const analysis = conflict?.analysis;
  const heads = conflict?.heads ?? [];
  const agent = (i: number) => heads[i]?.sourceAgent ?? '';
  const shown: ConflictHeadAnalysis[] = analysis?.heads ?? [];
  return (
    <PageFrame title="Conflict">
      <p class="subject">
        <code data-testid="conflict-id">{id}</code>
        {conflict && ` · ${conflict.kind}`} · <Link href="/conflicts">all conflicts</Link>
      </p>
      {missing ? (
        <p class="muted" data-testid="conflict-missing">
          {missing}
        </p>
      ) : !conflict ? (
        <p class="muted">Loading…</p>
      ) : resolved ? (
        <p class="ok" data-testid="resolved">
          Settled with {resolved === 'manual' ? 'your merge' : `head ${resolved.slice('accept-'.length).toUpperCase()}`}: the
          resolution is recorded in the store's log of this artifact. <Link href="/conflicts">Back to the conflicts</Link>
        </p>
      ) : (
        <>
          {analysis && (
            <section class="panel" aria-label="Analysis">
              <h2>What differs</h2>
              <p data-testid="analysis-summary">{analysis.summary}</p>
              <p class="muted" data-testid="recommendation">
                {analysis.recommendation}
              </p>
              {analysis.autoResolvable && (
                <p class="ok" data-testid="equivalent">
                  The two heads hold the same content; this conflict is cleared without a decision.
                </p>
              )}
              {(analysis.differences ?? []).length > 0 && (
                <table class="list diff" data-testid="differences">
                  <thead>
                    <tr>
                      <th>Where</th>
                      <th>Head A · {agent(0)}</th>
                      <th>Head B · {agent(1)}</th>
                    </tr>
                  </thead>
                  <tbody>
                    {(analysis.differences ?? []).map((d) => (
                      <tr key={d.label} class={`diff-${d.status}`} data-testid="difference">
                        <td>
                          {d.label} <span class="badge">{STATUS_LABELS[d.status] ?? d.status}</span>
                        </td>
                        <td>{d.headA ? <mark class="side-a">{d.headA}</mark> : <span class="muted">—</span>}</td>
                        <td>{d.headB ? <mark class="side-b">{d.headB}</mark> : <span class="muted">—</span>}</td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              )}
            </section>
          )}
          <div class="panels">
            {shown.map((h, i) => (
              <Head key={h.label} head={h} preferred={analysis?.preferredHead === h.label} when={headTime(heads[i]?.absTimestamp ?? 0)} />
            ))}
            {heads.slice(shown.length).map((h, j) => (
              <Head
                key={letter(shown.length + j)}
                head={{
                  label: letter(shown.length + j),
                  sourceAgent: h.sourceAgent,
                  summary: 'Not compared above',
                  ...(h.payloadPreview ? { payloadJson: h.payloadPreview } : {}),
                }}
                preferred={false}
                when={headTime(h.absTimestamp)}
              />
            ))}
          </div>
          <section class="panel" aria-label="Settle">
            <h2>Settle</h2>
            {failure && (
              <p class="error" data-testid="resolve-error">
                {failure}
              </p>
            )}
            <p class="actions">
              {heads.map((h, i) => (
                <span key={letter(i)}>
                  <button type="button" disabled={busy} onClick={() => settle(`accept-${letter(i).toLowerCase()}`)}>
                    Accept {letter(i)} ({h.sourceAgent})
                  </button>{' '}
                </span>
              ))}
            </p>
            <label for="manual-body">Manual merge</label>
            <textarea
              id="manual-body"
              class="manual"
              rows={8}
              spellcheck={false}
              placeholder={
                conflict.kind === 'conversation'
                  ? 'A full JSON conversation payload ({"format": "tcf.conversation.v1", ...})'
                  : 'The text both agents should hold'
              }
              value={manual}
              onInput={(e) => setManual((e.target as HTMLTextAreaElement).value)}
            />
            <p>
              <button type="button" disabled={busy || manual === ''} onClick={() => settle('manual')}>
                Save the merge
              </button>
            </p>
          </section>
        </>
      )}
    </PageFrame>
  );
}
