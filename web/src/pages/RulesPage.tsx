import { useEffect, useState } from 'preact/hooks';
import { ApiError } from '../lib/api';
import { deleteRule, listRules, summariseRule } from '../lib/rules';
import type { Rule } from '../lib/rules';
import { Link } from '../nav';
import { PageFrame } from './PageFrame';

const message = (e: unknown) => (e instanceof ApiError ? e.message : String(e));

export default function RulesPage() {
  const [rules, setRules] = useState<Rule[] | null>(null);
  const [error, setError] = useState('');
  const [note, setNote] = useState('');
  const [confirming, setConfirming] = useState('');

  const load = () =>
    listRules()
      .then(setRules)
      .catch((e) => {
        setRules([]);
        setError(message(e));
      });
  useEffect(() => {
    void load();
  }, []);

  const remove = async (name: string) => {
    setError('');
    setNote('');
    setConfirming('');
    try {
      await deleteRule(name);
      setNote(`Deleted the rule ${name}; the running daemon follows the remaining rules from now on.`);
    } catch (e) {
      setError(message(e));
    }
    await load();
  };

  return (
    <PageFrame title="Rules">
      <p class="muted">
        Sync rules decide which artifacts fan out to which agents and which may leave this device. With no rules the daemon
        fans out nowhere. Start from the <Link href="/rules/presets">presets</Link>; rules pushed by the relay are shown
        beside yours and can only be changed there.
      </p>
      {error && (
        <p class="error" role="alert" data-testid="rules-error">
          {error}
        </p>
      )}
      {note && (
        <p class="ok" role="status" data-testid="rules-note">
          {note}
        </p>
      )}
      {!rules ? (
        <p class="muted">Loading the rules…</p>
      ) : rules.length === 0 ? (
        <p class="muted" data-testid="no-rules">
          No rules: nothing is fanned out. Add a <Link href="/rules/presets">preset</Link> to begin.
        </p>
      ) : (
        <table class="list" data-testid="rules">
          <thead>
            <tr>
              <th>#</th>
              <th>Name</th>
              <th>Source</th>
              <th>Mode</th>
              <th>Summary</th>
              <th></th>
            </tr>
          </thead>
          <tbody>
            {rules.map((r, i) => (
              <tr key={r.Name} data-rule={r.Name}>
                <td>{i + 1}</td>
                <td>
                  <Link href={`/rules/${encodeURIComponent(r.Name)}`}>{r.Name}</Link>
                  {r.enabled === false && <span class="badge">disabled</span>}
                </td>
                <td>{r.Source === 'cloud' ? 'relay (read-only)' : 'this device'}</td>
                <td>{r.Mode || <span class="muted">live</span>}</td>
                <td>
                  <code>{summariseRule(r)}</code>
                </td>
                <td>
                  {r.Source !== 'cloud' &&
                    (confirming === r.Name ? (
                      <span>
                        <button type="button" data-testid="confirm-delete" onClick={() => void remove(r.Name)}>
                          Delete {r.Name}
                        </button>{' '}
                        <button type="button" onClick={() => setConfirming('')}>
                          Keep
                        </button>
                      </span>
                    ) : (
                      <button type="button" data-testid="delete" onClick={() => setConfirming(r.Name)}>
                        Delete
                      </button>
                    ))}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </PageFrame>
  );
}
