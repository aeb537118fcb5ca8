import { useEffect, useState } from 'preact/hooks';
import { ApiError } from '../lib/api';
import { changeRule, deleteRule, getRule, summariseRule } from '../lib/rules';
import type { Rule } from '../lib/rules';
import { Link, navigate } from '../nav';
import type { PageProps } from '../routes';
import { PageFrame } from './PageFrame';

const message = (e: unknown) => (e instanceof ApiError ? e.message : String(e));
const list = (text: string) =>
  text
    .split(',')
    .map((s) => s.trim())
    .filter((s) => s !== '');

export default function RuleDetailPage({ params }: PageProps) {
  const name = params['id'] ?? '';
  const [rule, setRule] = useState<Rule | null>(null);
  const [missing, setMissing] = useState(false);
  const [error, setError] = useState('');
  const [note, setNote] = useState('');
  const [mode, setMode] = useState('');
  const [agents, setAgents] = useState('');
  const [tags, setTags] = useState('');
  const [enabled, setEnabled] = useState(true);
  const [local, setLocal] = useState(false);
  const [busy, setBusy] = useState(false);

  const show = (r: Rule) => {
    setRule(r);
    setMode(r.Mode ?? '');
    setAgents((r.Route?.agents ?? []).join(', '));
    setTags((r.Assign?.tags ?? []).join(', '));
    setEnabled(r.enabled !== false);
    setLocal(r.Route?.remote === 'exclude');
  };
  useEffect(() => {
    getRule(name)
      .then(show)
      .catch((e) => {
        if (e instanceof ApiError && e.status === 404) setMissing(true);
        else setError(message(e));
      });
  }, [name]);

  const save = async () => {
    if (!rule) return;
    setError('');
    setNote('');
    setBusy(true);
    try {
      // Only the fields this form shows; the rest of the rule stays as it is.
      const changed = await changeRule(name, {
        Mode: mode,
        enabled: enabled ? null : false,
        Route: { ...rule.Route, agents: list(agents), remote: local ? 'exclude' : '' },
        Assign: { tags: list(tags) },
      });
      show(changed);
      setNote('Saved; the running daemon follows the changed rule from now on.');
    } catch (e) {
      setError(message(e));
    } finally {
      setBusy(false);
    }
  };

  const remove = async () => {
    setError('');
    try {
      await deleteRule(name);
      navigate('/rules');
    } catch (e) {
      setError(message(e));
    }
  };

  const readOnly = rule?.Source === 'cloud';
  return (
    <PageFrame title="Rule">
      <p class="subject">
        <code>{name}</code> · <Link href="/rules">all rules</Link>
      </p>
      {error && (
        <p class="error" role="alert" data-testid="rule-error">
          {error}
        </p>
      )}
      {note && (
        <p class="ok" role="status" data-testid="rule-note">
          {note}
        </p>
      )}
      {missing && <p class="muted">No rule of this name.</p>}
      {rule && (
        <>
          <p data-testid="rule-summary">
            <code>{summariseRule(rule)}</code>
          </p>
          {readOnly && (
            <p class="muted" data-testid="read-only">
              This rule was pushed by the relay and is read-only on this device.
            </p>
          )}
          <section class="panel settings">
            <h2>Routing</h2>
            <form
              data-testid="rule-form"
              onSubmit={(e) => {
                e.preventDefault();
                void save();
              }}
            >
              <label for="rule-mode">Mode</label>
              <select
                id="rule-mode"
                value={mode}
                disabled={readOnly}
                onChange={(e) => setMode((e.target as HTMLSelectElement).value)}
              >
                <option value="">live (default)</option>
                <option value="live">live</option>
                <option value="scheduled">scheduled</option>
                <option value="manual">manual</option>
              </select>
              <label for="rule-agents">Route to agents (comma-separated; !name denies; empty: every installed agent)</label>
              <input
                id="rule-agents"
                type="text"
                value={agents}
                disabled={readOnly}
                onInput={(e) => setAgents((e.target as HTMLInputElement).value)}
              />
              <label for="rule-tags">Assign tags (comma-separated)</label>
              <input
                id="rule-tags"
                type="text"
                value={tags}
                disabled={readOnly}
                onInput={(e) => setTags((e.target as HTMLInputElement).value)}
              />
              <label>
                <input
                  type="checkbox"
                  checked={local}
                  disabled={readOnly}
                  onChange={(e) => setLocal((e.target as HTMLInputElement).checked)}
                />{' '}
                Keep on this device (no remote transport)
              </label>
              <label>
                <input
                  type="checkbox"
                  checked={enabled}
                  disabled={readOnly}
                  onChange={(e) => setEnabled((e.target as HTMLInputElement).checked)}
                />{' '}
                Enabled
              </label>
              {!readOnly && (
                <p>
                  <button type="submit" disabled={busy}>
                    Save
                  </button>{' '}
                  <button type="button" data-testid="rule-delete" onClick={() => void remove()}>
                    Delete rule
                  </button>
                </p>
              )}
            </form>
          </section>
          <section class="panel">
            <h2>As stored</h2>
            <pre data-testid="rule-json">{JSON.stringify(rule, null, 2)}</pre>
          </section>
        </>
      )}
    </PageFrame>
  );
}
