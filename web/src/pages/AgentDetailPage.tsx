import { useEffect, useState } from 'preact/hooks';
import { ApiError } from '../lib/api';
import { formatWhen, getAgent } from '../lib/agents';
import type { AgentDetail } from '../lib/agents';
import type { PageProps } from '../routes';
import { Link } from '../nav';
import { PageFrame } from './PageFrame';

const EVENT_LABELS: Record<string, string> = {
  'artifact.imported': 'imported',
  'artifact.synced': 'synced',
  'artifact.checkpoint': 'checkpoint',
};

function List({ items, empty }: { items: string[]; empty: string }) {
  if (items.length === 0) return <span class="muted">{empty}</span>;
  return <>{items.join(', ')}</>;
}

export default function AgentDetailPage({ params }: PageProps) {
  const name = params['id'] ?? '';
  const [agent, setAgent] = useState<AgentDetail | null>(null);
  const [missing, setMissing] = useState('');
  useEffect(() => {
    setAgent(null);
    setMissing('');
    getAgent(name)
      .then(setAgent)
      .catch((e: unknown) => setMissing(e instanceof ApiError ? e.message : String(e)));
  }, [name]);
  return (
    <PageFrame title="Agent">
      <p class="subject">
        <code data-testid="agent-name">{name}</code> · <Link href="/agents">all agents</Link>
      </p>
      {missing ? (
        <p class="muted" data-testid="agent-missing">
          {missing}
        </p>
      ) : !agent ? (
        <p class="muted">Loading…</p>
      ) : (
        <>
          <div class="panels">
            <section class="panel" aria-label="Agent">
              <h2>Adapter</h2>
              <dl class="facts">
                <dt>State</dt>
                <dd>
                  <span class={`badge state-${agent.syncState}`} data-testid="agent-state">
                    {agent.syncState}
                  </span>
                </dd>
                <dt>Version</dt>
                <dd>{agent.version}</dd>
                <dt>Installed</dt>
                <dd>{agent.installed ? 'yes' : 'no'}</dd>
                <dt>Surfaces</dt>
                <dd>
                  <List items={agent.surfaces ?? []} empty="none declared" />
                  {agent.activeSurfaces && agent.activeSurfaces.length > 0 && (
                    <span class="muted"> (active: {agent.activeSurfaces.join(', ')})</span>
                  )}
                </dd>
                <dt>Kinds</dt>
                <dd data-testid="agent-kinds">
                  <List items={agent.namespaces} empty="none" />
                </dd>
                <dt>Artifacts</dt>
                <dd>{agent.artifactCount}</dd>
                <dt>Receives from others</dt>
                <dd>{agent.syncEnabled ? 'on' : 'off'}</dd>
                <dt>Last activity</dt>
                <dd>{formatWhen(agent.lastActivity) || '—'}</dd>
              </dl>
            </section>
            <section class="panel" aria-label="Watched locations">
              <h2>Watched locations</h2>
              {(agent.globalRoots ?? []).length === 0 ? (
                <p class="muted">The daemon watches no folder for this agent.</p>
              ) : (
                <ul class="paths" data-testid="watched">
                  {(agent.globalRoots ?? []).map((p) => (
                    <li key={p}>
                      <code>{p}</code>
                    </li>
                  ))}
                </ul>
              )}
            </section>
          </div>
          <section class="panel" aria-label="Recent events">
            <h2>Recent events</h2>
            {agent.recentEvents.length === 0 ? (
              <p class="muted">No events in the store for this agent yet.</p>
            ) : (
              <ul class="activity" data-testid="recent-events">
                {agent.recentEvents.map((e, i) => (
                  <li key={`${e.timestamp}-${i}`}>
                    <span class="muted">{formatWhen(e.timestamp)}</span>{' '}
                    <span class={`badge event-${EVENT_LABELS[e.type] ?? 'other'}`}>{EVENT_LABELS[e.type] ?? e.type}</span>{' '}
                    {e.detail}
                  </li>
                ))}
              </ul>
            )}
          </section>
        </>
      )}
    </PageFrame>
  );
}
