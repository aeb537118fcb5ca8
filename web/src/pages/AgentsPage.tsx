import { useEffect, useState } from 'preact/hooks';
import { formatWhen, listAgents } from '../lib/agents';
import type { AgentSummary } from '../lib/agents';
import { Link } from '../nav';
import { PageFrame } from './PageFrame';

export default function AgentsPage() {
  const [agents, setAgents] = useState<AgentSummary[] | null>(null);
  useEffect(() => {
    listAgents()
      .then(setAgents)
      .catch(() => setAgents([])); // the shell shows the error
  }, []);
  return (
    <PageFrame title="Agents">
      {!agents ? (
        <p class="muted">Loading the agents…</p>
      ) : agents.length === 0 ? (
        <p class="muted">This daemon runs no agent adapters.</p>
      ) : (
        <table class="list" data-testid="agents">
          <thead>
            <tr>
              <th>Agent</th>
              <th>State</th>
              <th>Installed</th>
              <th class="num">Artifacts</th>
              <th>Receives from others</th>
              <th>Last activity</th>
            </tr>
          </thead>
          <tbody>
            {agents.map((a) => (
              <tr key={a.name} data-agent={a.name}>
                <td>
                  <Link href={`/agents/${encodeURIComponent(a.name)}`}>{a.name}</Link>{' '}
                  <span class="muted">{a.version}</span>
                  {a.globalRoots && a.globalRoots.length > 0 && (
                    <div class="muted small">
                      {a.globalRoots.map((r) => (
                        <code key={r}>{r}</code>
                      ))}
                    </div>
                  )}
                </td>
                <td>
                  <span class={`badge state-${a.syncState}`}>{a.syncState}</span>
                </td>
                <td>{a.installed ? 'yes' : <span class="muted">no</span>}</td>
                <td class="num" data-testid="artifact-count">
                  {a.artifactCount}
                </td>
                <td>{a.syncEnabled ? 'on' : <span class="muted">off</span>}</td>
                <td class="muted">{formatWhen(a.lastActivity) || '—'}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </PageFrame>
  );
}
