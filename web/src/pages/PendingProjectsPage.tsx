import { Fragment } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { ApiError } from '../lib/api';
import { approvePending, denyPending, dismissSuggestion, linkPending, listPending, restorePending } from '../lib/projects';
import type { PendingProject } from '../lib/projects';
import { Link } from '../nav';
import { PageFrame } from './PageFrame';

const message = (e: unknown) => (e instanceof ApiError ? e.message : String(e));
const when = (s?: number) => (s ? new Date(s * 1000).toLocaleString() : '');
const rowKey = (p: PendingProject) => `${p.source}:${p.id}:${p.samplePath ?? ''}`;

function origin(p: PendingProject): string {
  if (p.source === 'artifact') return `${p.artifactCount} artifact${p.artifactCount === 1 ? '' : 's'} in the store`;
  if (p.source === 'agent-suggestion') return 'agents working in a registered project';
  return p.artifactCount > 0 ? `found in the agents' history; ${p.artifactCount} in the store` : "found in the agents' history";
}

export default function PendingProjectsPage() {
  const [rows, setRows] = useState<PendingProject[] | null>(null);
  const [error, setError] = useState('');
  const [note, setNote] = useState('');
  const [linking, setLinking] = useState('');
  const [linkPath, setLinkPath] = useState('');

  const load = () =>
    listPending()
      .then(setRows)
      .catch((e) => {
        setRows([]);
        setError(message(e));
      });
  useEffect(() => {
    void load();
  }, []);

  const act = async (what: () => Promise<unknown>, done: string) => {
    setError('');
    setNote('');
    try {
      await what();
      setNote(done);
      setLinking('');
    } catch (e) {
      setError(message(e));
    }
    await load();
  };

  const pending = (rows ?? []).filter((p) => p.source !== 'agent-suggestion');
  const suggestions = (rows ?? []).filter((p) => p.source === 'agent-suggestion');
  return (
    <PageFrame title="Pending projects">
      <p class="muted">
        Projects your agents' memories name, or folders they worked in, that are not{' '}
        <Link href="/projects">registered</Link>. Approve one to keep its memories in step there, link it to the folder where
        you cloned it, or deny it to stop it being offered.
      </p>
      {error && (
        <p class="error" role="alert" data-testid="pending-error">
          {error}
        </p>
      )}
      {note && (
        <p class="ok" role="status" data-testid="pending-note">
          {note}
        </p>
      )}
      {!rows ? (
        <p class="muted">Loading the pending projects…</p>
      ) : pending.length === 0 ? (
        <p class="muted" data-testid="no-pending">
          No project is waiting for a decision.
        </p>
      ) : (
        <table class="list" data-testid="pending">
          <thead>
            <tr>
              <th>Project</th>
              <th>Folder</th>
              <th>Seen by</th>
              <th>Last active</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {pending.map((p) => (
              <Fragment key={rowKey(p)}>
                <tr data-pending={p.id} data-denied={p.denied ? 'yes' : 'no'}>
                  <td>
                    <code>{p.id}</code> {p.denied && <span class="badge state-blocked">denied</span>}
                    {p.isGitRepo && <span class="badge">repository</span>}
                    <div class="muted small">{origin(p)}</div>
                  </td>
                  <td>{p.samplePath ? <code>{p.samplePath}</code> : <span class="muted">unknown on this device</span>}</td>
                  <td>{p.agents && p.agents.length > 0 ? p.agents.join(', ') : <span class="muted">—</span>}</td>
                  <td class="muted">{when(p.lastActive) || '—'}</td>
                  <td>
                    {p.denied ? (
                      <button type="button" data-testid="restore" onClick={() => act(() => restorePending(p.id), `${p.id} is offered again.`)}>
                        Restore
                      </button>
                    ) : (
                      <>
                        {p.samplePath && (
                          <button
                            type="button"
                            data-testid="approve"
                            onClick={() => act(() => approvePending(p.id, { path: p.samplePath ?? '' }), `Registered ${p.samplePath}.`)}
                          >
                            Approve
                          </button>
                        )}{' '}
                        <button type="button" data-testid="deny" onClick={() => act(() => denyPending(p.id, p.samplePath), `${p.id} is denied.`)}>
                          Deny
                        </button>{' '}
                        <button
                          type="button"
                          data-testid="link"
                          onClick={() => {
                            setLinking(p.id);
                            setLinkPath(p.samplePath ?? '');
                          }}
                        >
                          Link…
                        </button>
                      </>
                    )}
                  </td>
                </tr>
                {linking === p.id && (
                  <tr data-link-for={p.id}>
                    <td colSpan={5}>
                      <form
                        class="settings"
                        data-testid="link-form"
                        onSubmit={(e) => {
                          e.preventDefault();
                          void act(() => linkPending(p.id, linkPath.trim()), `Linked ${p.id} to ${linkPath.trim()}.`);
                        }}
                      >
                        <label for={`link-${rowKey(p)}`}>Folder where this project is cloned (absolute path)</label>
                        <input
                          id={`link-${rowKey(p)}`}
                          type="text"
                          size={40}
                          value={linkPath}
                          onInput={(e) => setLinkPath((e.target as HTMLInputElement).value)}
                        />{' '}
                        <button type="submit" disabled={linkPath.trim() === ''}>
                          Link
                        </button>{' '}
                        <button type="button" onClick={() => setLinking('')}>
                          Cancel
                        </button>
                      </form>
                    </td>
                  </tr>
                )}
              </Fragment>
            ))}
          </tbody>
        </table>
      )}
      {suggestions.length > 0 && (
        <section class="panel" data-testid="suggestions">
          <h2>Agents to add to a project</h2>
          <ul class="activity">
            {suggestions.map((p) => (
              <li key={rowKey(p)} data-suggestion={p.id}>
                <code>{p.id}</code> at <code>{p.samplePath}</code>: {(p.suggestAgents ?? []).join(', ')} worked here but the
                project is limited to other agents.{' '}
                {(p.suggestAgents ?? []).map((agent) => (
                  <button
                    key={agent}
                    type="button"
                    data-testid="dismiss"
                    onClick={() => act(() => dismissSuggestion(p.id, agent), `No longer suggesting ${agent} for ${p.id}.`)}
                  >
                    Dismiss {agent}
                  </button>
                ))}
              </li>
            ))}
          </ul>
        </section>
      )}
    </PageFrame>
  );
}
