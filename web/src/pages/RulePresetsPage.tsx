import { useEffect, useState } from 'preact/hooks';
import { ApiError } from '../lib/api';
import { applyPreset, listPresets, summariseRule } from '../lib/rules';
import type { ApplyOutcome, RulePreset } from '../lib/rules';
import { Link } from '../nav';
import { PageFrame } from './PageFrame';

const message = (e: unknown) => (e instanceof ApiError ? e.message : String(e));

export default function RulePresetsPage() {
  const [presets, setPresets] = useState<RulePreset[] | null>(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState('');
  const [outcome, setOutcome] = useState<{ id: string; result: ApplyOutcome } | null>(null);

  useEffect(() => {
    listPresets()
      .then(setPresets)
      .catch((e) => {
        setPresets([]);
        setError(message(e));
      });
  }, []);

  const apply = async (p: RulePreset) => {
    setError('');
    setOutcome(null);
    setBusy(p.id);
    try {
      setOutcome({ id: p.id, result: await applyPreset(p) });
    } finally {
      setBusy('');
    }
  };

  return (
    <PageFrame title="Rule presets">
      <p class="muted">
        Ready-made rules. None is in force until you add it; adding one puts its rules into your rules file, where you can
        change or delete them on the <Link href="/rules">rules</Link> page. The running daemon follows them from the next
        change on; what is already stored is fanned out again at the next <code>torvelin daemon reload</code>.
      </p>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      {outcome && (
        <p class={outcome.result.refused.length > 0 ? 'error' : 'ok'} role="status" data-testid="preset-outcome">
          {outcome.result.added.length > 0 && `Added ${outcome.result.added.join(', ')}. `}
          {outcome.result.refused.map((r) => `${r.name}: ${r.reason}. `)}
        </p>
      )}
      {!presets ? (
        <p class="muted">Loading the presets…</p>
      ) : (
        <table class="list" data-testid="presets">
          <thead>
            <tr>
              <th>Preset</th>
              <th>Rules</th>
              <th></th>
            </tr>
          </thead>
          <tbody>
            {presets.map((p) => (
              <tr key={p.id} data-preset={p.id}>
                <td>
                  <strong>{p.title}</strong>
                  {p.group && <span class="badge">set</span>}
                  <div class="small">{p.description}</div>
                </td>
                <td>
                  {p.rules.map((r) => (
                    <div key={r.Name} class="small">
                      <code>{r.Name}</code> <span class="muted">{summariseRule(r)}</span>
                    </div>
                  ))}
                </td>
                <td>
                  <button type="button" data-testid="add-preset" disabled={busy !== ''} onClick={() => void apply(p)}>
                    {busy === p.id ? 'Adding…' : 'Add'}
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </PageFrame>
  );
}
