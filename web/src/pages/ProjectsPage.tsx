import { useEffect, useState } from 'preact/hooks';
import { ApiError } from '../lib/api';
import { listProjects, projectMemory, registerProject, removeProject } from '../lib/projects';
import type { Project, ProjectMemoryFile } from '../lib/projects';
import { Link } from '../nav';
import { PageFrame } from './PageFrame';

const message = (e: unknown) => (e instanceof ApiError ? e.message : String(e));

export default function ProjectsPage() {
  const [projects, setProjects] = useState<Project[] | null>(null);
  const [error, setError] = useState('');
  const [note, setNote] = useState('');
  const [path, setPath] = useState('');
  const [scope, setScope] = useState('local');
  const [agents, setAgents] = useState('');
  const [busy, setBusy] = useState(false);
  const [removing, setRemoving] = useState('');
  const [shown, setShown] = useState<Project | null>(null);
  const [memory, setMemory] = useState<ProjectMemoryFile[] | null>(null);

  const load = () =>
    listProjects()
      .then(setProjects)
      .catch((e) => {
        setProjects([]);
        setError(message(e));
      });
  useEffect(() => {
    void load();
  }, []);

  const showMemory = async (p: Project) => {
    if (shown?.id !== p.id) setMemory(null); // a refresh keeps the files shown until it answers
    setShown(p);
    try {
      setMemory(await projectMemory(p.id));
    } catch (e) {
      setMemory([]);
      setError(message(e));
    }
  };

  const register = async () => {
    setError('');
    setNote('');
    setBusy(true);
    try {
      const list = agents
        .split(',')
        .map((a) => a.trim())
        .filter((a) => a !== '');
      const p = await registerProject({ path: path.trim(), scope, agents: list });
      setNote(`Registered ${p.displayName} as ${p.id}; its folder is watched from now on.`);
      setPath('');
      setAgents('');
      await load();
      await showMemory(p);
    } catch (e) {
      setError(message(e));
    } finally {
      setBusy(false);
    }
  };

  const remove = async (p: Project) => {
    setError('');
    setNote('');
    setRemoving('');
    try {
      await removeProject(p.id);
      setNote(`Removed ${p.displayName}; its folder is no longer watched.`);
      if (shown?.id === p.id) setShown(null);
    } catch (e) {
      setError(message(e));
    }
    await load();
  };

  return (
    <PageFrame title="Projects">
      <p class="muted">
        Folders whose project memories are kept in step. A folder inside a repository is registered under the repository's
        identity, the same on every device that clones it. Projects waiting for a decision are on the{' '}
        <Link href="/projects/pending">pending projects</Link> page.
      </p>
      {error && (
        <p class="error" role="alert" data-testid="projects-error">
          {error}
        </p>
      )}
      {note && (
        <p class="ok" role="status" data-testid="projects-note">
          {note}
        </p>
      )}
      <section class="panel settings">
        <h2>Register a folder</h2>
        <form
          data-testid="register"
          onSubmit={(e) => {
            e.preventDefault();
            void register();
          }}
        >
          <label for="project-path">Folder (absolute path)</label>
          <input
            id="project-path"
            type="text"
            size={50}
            placeholder="/home/you/code/app"
            value={path}
            onInput={(e) => setPath((e.target as HTMLInputElement).value)}
          />
          <label for="project-scope">Scope</label>
          <select id="project-scope" value={scope} onChange={(e) => setScope((e.target as HTMLSelectElement).value)}>
            <option value="local">Local: this project's own memories</option>
            <option value="global">Global</option>
          </select>
          <label for="project-agents">Only for these agents (comma-separated; empty: every agent)</label>
          <input
            id="project-agents"
            type="text"
            placeholder="claude-code, codex"
            value={agents}
            onInput={(e) => setAgents((e.target as HTMLInputElement).value)}
          />
          <p>
            <button type="submit" disabled={busy || path.trim() === ''}>
              Register
            </button>
          </p>
        </form>
      </section>
      {!projects ? (
        <p class="muted">Loading the projects…</p>
      ) : projects.length === 0 ? (
        <p class="muted" data-testid="no-projects">
          No project is registered.
        </p>
      ) : (
        <table class="list" data-testid="projects">
          <thead>
            <tr>
              <th>Project</th>
              <th>Folder</th>
              <th>Scope</th>
              <th>Agents</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {projects.map((p) => (
              <tr key={p.id} data-project={p.id}>
                <td>
                  {p.displayName}
                  <div class="muted small">
                    <code>{p.id}</code> · {p.vcs}
                  </div>
                </td>
                <td>
                  <code>{p.path}</code>
                </td>
                <td>{p.scope}</td>
                <td>{p.agents.length > 0 ? p.agents.join(', ') : <span class="muted">every agent</span>}</td>
                <td>
                  <button type="button" data-testid="show-memory" onClick={() => void showMemory(p)}>
                    Memory files
                  </button>{' '}
                  {removing === p.id ? (
                    <>
                      <button type="button" data-testid="confirm-remove" onClick={() => void remove(p)}>
                        Stop syncing {p.displayName}
                      </button>{' '}
                      <button type="button" onClick={() => setRemoving('')}>
                        Keep
                      </button>
                    </>
                  ) : (
                    <button type="button" data-testid="remove" onClick={() => setRemoving(p.id)}>
                      Remove
                    </button>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {shown && (
        <section class="panel" data-testid="memory-files" data-project={shown.id}>
          <h2>Memory files of {shown.displayName}</h2>
          {!memory ? (
            <p class="muted">Loading…</p>
          ) : memory.length === 0 ? (
            <p class="muted" data-testid="no-memory">
              The store holds no memory of this project yet. Memories written in its folder appear here once imported.
            </p>
          ) : (
            memory.map((f) => (
              <article key={f.sourcePath + f.name} data-memory={f.name}>
                <h3>{f.name}</h3>
                <p class="muted small">
                  <code>{f.sourcePath}</code>
                  {f.syncedAgents.length > 0 && <> · synced to {f.syncedAgents.join(', ')}</>}
                </p>
                <pre data-testid="memory-content">{f.content}</pre>
              </article>
            ))
          )}
          <p>
            <button type="button" data-testid="refresh-memory" onClick={() => void showMemory(shown)}>
              Refresh
            </button>
          </p>
        </section>
      )}
    </PageFrame>
  );
}
