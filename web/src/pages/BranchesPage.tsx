import { useEffect, useState } from 'preact/hooks';
import { findConversation, formatWhen, listAgents } from '../lib/agents';
import { ApiError } from '../lib/api';
import { checkoutBranch, forkConversation, listBranches } from '../lib/branches';
import type { BranchMutation, ConversationBranch } from '../lib/branches';
import { Link } from '../nav';
import type { PageProps } from '../routes';
import { PageFrame } from './PageFrame';

const short = (hash?: string) => (hash ? hash.slice(0, 8) : '');

function state(b: ConversationBranch): string {
  if (b.archived) return 'archived';
  if (b.mergedInto) return `merged into ${b.mergedInto}`;
  return 'active';
}

// What a fork or checkout did, in words.
function Outcome({ done }: { done: BranchMutation }) {
  const what = done.operation === 'fork' ? `Forked onto ${done.branch}` : `Checked out ${done.branch}`;
  return (
    <p class={done.materialized ? 'ok' : 'muted'} data-testid="outcome">
      {what} for {done.agent}:{' '}
      {done.materialized ? (
        <>
          written to <code>{done.path}</code>
        </>
      ) : (
        done.warning || 'the agent declined the write; the branch pointer was saved'
      )}
    </p>
  );
}

export default function BranchesPage({ params }: PageProps) {
  const id = params['id'] ?? '';
  const [branches, setBranches] = useState<ConversationBranch[] | null>(null);
  const [missing, setMissing] = useState('');
  const [agents, setAgents] = useState<string[]>([]);
  const [done, setDone] = useState<BranchMutation | null>(null);
  const [failure, setFailure] = useState('');
  const [busy, setBusy] = useState(false);
  // The fork form.
  const [from, setFrom] = useState('');
  const [target, setTarget] = useState('');
  const [name, setName] = useState('');
  const [rationale, setRationale] = useState('');
  // The agent each branch's checkout names.
  const [pick, setPick] = useState<Record<string, string>>({});
  // The conversation's whole title (the list shows it shortened).
  const [title, setTitle] = useState('');

  const reload = () =>
    listBranches(id)
      .then((r) => {
        setBranches(r.branches);
        setFrom((f) => f || r.branches[0]?.head || '');
      })
      .catch((e: unknown) => setMissing(e instanceof ApiError ? e.message : String(e)));
  useEffect(() => {
    setBranches(null);
    setMissing('');
    setDone(null);
    setTitle('');
    void reload();
    findConversation(id)
      .then((c) => setTitle(c?.title ?? ''))
      .catch(() => setTitle(''));
    listAgents()
      .then((list) => {
        const names = list.map((a) => a.name);
        setAgents(names);
        setTarget((t) => t || names[0] || '');
      })
      .catch(() => setAgents([]));
  }, [id]);

  const act = (run: () => Promise<BranchMutation>) => {
    setBusy(true);
    setFailure('');
    setDone(null);
    run()
      .then((r) => {
        setDone(r);
        return reload();
      })
      .catch((e: unknown) => setFailure(e instanceof ApiError ? e.message : String(e)))
      .finally(() => setBusy(false));
  };
  const fork = (e: Event) => {
    e.preventDefault();
    act(() => forkConversation(id, { fromEventId: from.trim(), targetAgent: target, branch: name, rationale }));
  };

  // The events a fork can start at that this page knows: every branch's head and fork point.
  const points: { hash: string; label: string }[] = [];
  for (const b of branches ?? []) {
    if (b.head) points.push({ hash: b.head, label: `head of ${b.name} (${short(b.head)})` });
    if (b.forkedFromHash) points.push({ hash: b.forkedFromHash, label: `where ${b.name} starts (${short(b.forkedFromHash)})` });
  }

  return (
    <PageFrame title="Conversation branches">
      {title && (
        <h2 class="conversation-title" data-testid="conversation-title">
          {title}
        </h2>
      )}
      <p class="subject">
        <code data-testid="conversation-id">{id}</code> · <Link href="/conversations">all conversations</Link>
      </p>
      {missing ? (
        <p class="muted" data-testid="branches-missing">
          {missing}
        </p>
      ) : !branches ? (
        <p class="muted">Loading…</p>
      ) : (
        <>
          {failure && (
            <p class="error" data-testid="branch-error">
              {failure}
            </p>
          )}
          {done && <Outcome done={done} />}
          <table class="list" data-testid="branches">
            <thead>
              <tr>
                <th>Branch</th>
                <th>Events</th>
                <th>Last event</th>
                <th>Started at</th>
                <th>Agents</th>
                <th>Check out</th>
              </tr>
            </thead>
            <tbody>
              {branches.map((b) => (
                <tr key={b.name} data-branch={b.name}>
                  <td>
                    <strong>{b.name}</strong> <span class={`badge state-${b.archived ? 'blocked' : 'active'}`}>{state(b)}</span>
                    {b.rationale && <div class="muted small">{b.rationale}</div>}
                  </td>
                  <td>{b.eventCount}</td>
                  <td class="small">
                    {formatWhen(b.lastEventAt)} <code>{short(b.head)}</code>
                  </td>
                  <td class="small">
                    {b.forkedFromHash ? (
                      <>
                        {b.forkedFrom} at <code>{short(b.forkedFromHash)}</code>
                        {b.originAgent && ` · from ${b.originAgent}`}
                      </>
                    ) : (
                      <span class="muted">—</span>
                    )}
                  </td>
                  <td data-testid="materialized-agents">
                    {b.materializedAgents.length === 0 ? (
                      <span class="muted">none</span>
                    ) : (
                      b.materializedAgents.map((a) => (
                        <span key={a} class="badge">
                          {a}
                        </span>
                      ))
                    )}
                  </td>
                  <td>
                    <select
                      aria-label={`Agent to check ${b.name} out into`}
                      value={pick[b.name] ?? agents[0] ?? ''}
                      onChange={(e) => setPick({ ...pick, [b.name]: (e.target as HTMLSelectElement).value })}
                    >
                      {agents.map((a) => (
                        <option key={a} value={a}>
                          {a}
                        </option>
                      ))}
                    </select>{' '}
                    <button
                      type="button"
                      disabled={busy || b.archived || agents.length === 0}
                      onClick={() => act(() => checkoutBranch(id, pick[b.name] ?? agents[0] ?? '', b.name))}
                    >
                      Check out
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
          <section class="panel" aria-label="Fork">
            <h2>Fork a new branch</h2>
            <form class="fork" onSubmit={fork}>
              <label for="fork-from">At the event (ID or hash)</label>
              <input
                id="fork-from"
                list="fork-points"
                spellcheck={false}
                value={from}
                onInput={(e) => setFrom((e.target as HTMLInputElement).value)}
              />
              <datalist id="fork-points">
                {points.map((p) => (
                  <option key={p.hash + p.label} value={p.hash} label={p.label} />
                ))}
              </datalist>
              <label for="fork-agent">For the agent</label>
              <select id="fork-agent" value={target} onChange={(e) => setTarget((e.target as HTMLSelectElement).value)}>
                {agents.map((a) => (
                  <option key={a} value={a}>
                    {a}
                  </option>
                ))}
              </select>
              <label for="fork-name">Branch name (optional)</label>
              <input
                id="fork-name"
                placeholder="<event>-<agent>"
                value={name}
                onInput={(e) => setName((e.target as HTMLInputElement).value)}
              />
              <label for="fork-rationale">Why (optional)</label>
              <input id="fork-rationale" value={rationale} onInput={(e) => setRationale((e.target as HTMLInputElement).value)} />
              <p>
                <button type="submit" disabled={busy || from.trim() === '' || target === ''}>
                  Fork
                </button>
              </p>
            </form>
          </section>
        </>
      )}
    </PageFrame>
  );
}
