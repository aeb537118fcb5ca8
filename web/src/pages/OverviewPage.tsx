import { useContext, useEffect, useState } from 'preact/hooks';
import { SessionContext } from '../session';
import { EventStream } from '../lib/stream';
import type { StreamEvent, StreamState } from '../lib/stream';
import {
  BUILT_IN_AGENTS,
  formatUptime,
  getDaemon,
  getSync,
  pauseDaemon,
  resumeDaemon,
  setSyncAgent,
  setSyncAll,
} from '../lib/daemon';
import type { DaemonStatus, SyncState } from '../lib/daemon';
import { PageFrame } from './PageFrame';

// What the live stream delivers that this page shows.
const SHOWN = ['artifact.synced', 'artifact.refused'];
const KEEP = 20;

interface Activity {
  id: string;
  kind: string;
  name: string;
  agent: string;
  detail: string;
  at: string;
}

function activityOf(ev: StreamEvent): Activity {
  let body: Record<string, unknown> = {};
  try {
    body = (JSON.parse(ev.data) as Record<string, unknown>) ?? {};
  } catch {
    // a body that is not JSON still shows its topic
  }
  const text = (k: string) => (typeof body[k] === 'string' ? (body[k] as string) : '');
  const detail =
    ev.type === 'artifact.refused'
      ? `refused: ${text('reason')} (${String(body.size ?? '')} bytes)`
      : [text('kind'), text('scope')].filter(Boolean).join(', ');
  return {
    id: ev.id,
    kind: ev.type,
    name: text('name') || text('sourcePath') || '(unnamed)',
    agent: text('agent') || text('source'),
    detail,
    at: new Date().toLocaleTimeString(),
  };
}

function StatusPanel({ status, onChange }: { status: DaemonStatus | null; onChange: () => void }) {
  const [busy, setBusy] = useState(false);
  if (!status) return <p class="muted">Loading the daemon's state…</p>;
  const toggle = async () => {
    setBusy(true);
    try {
      await (status.paused ? resumeDaemon() : pauseDaemon());
    } catch {
      // the shell shows the error
    } finally {
      setBusy(false);
      onChange();
    }
  };
  return (
    <section class="panel" aria-label="Daemon">
      <h2>Daemon</h2>
      <dl class="facts">
        <dt>State</dt>
        <dd>
          <span class={`badge state-${status.state}`} data-testid="daemon-state">
            {status.state}
          </span>
        </dd>
        <dt>Pending imports</dt>
        <dd data-testid="pending-imports">{status.pendingImports}</dd>
        <dt>Watched folder</dt>
        <dd>
          <code>{status.watchedDir}</code>
        </dd>
        <dt>Up for</dt>
        <dd>{formatUptime(status.uptime)}</dd>
        <dt>Daemon version</dt>
        <dd>{status.version}</dd>
        <dt>Process</dt>
        <dd>{status.pid}</dd>
        {status.remote && (
          <>
            <dt>Relay link</dt>
            <dd>{status.remote.configured ? status.remote.conn_state : 'not configured'}</dd>
          </>
        )}
      </dl>
      <p>
        <button type="button" disabled={busy} onClick={toggle}>
          {status.paused ? 'Resume sync' : 'Pause sync for an hour'}
        </button>
      </p>
    </section>
  );
}

function SwitchesPanel({ sync, onSync }: { sync: SyncState | null; onSync: (s: SyncState) => void }) {
  const [busy, setBusy] = useState('');
  if (!sync) return <p class="muted">Loading the fan-out switches…</p>;
  const names = Array.from(new Set([...BUILT_IN_AGENTS, ...Object.keys(sync.agents)])).sort();
  const flip = async (name: string, next: boolean) => {
    setBusy(name);
    try {
      onSync(name === '' ? await setSyncAll(next) : await setSyncAgent(name, next));
    } catch {
      // the shell shows the error
    } finally {
      setBusy('');
    }
  };
  return (
    <section class="panel" aria-label="Fan-out">
      <h2>Fan-out</h2>
      <p class="muted">
        Changes are always recorded in the store; they are copied into another agent only while its
        switch is on. Turning a switch on copies what was held back.
      </p>
      <ul class="switches">
        <li>
          <label>
            <input
              type="checkbox"
              name="all"
              checked={sync.all}
              disabled={busy !== ''}
              onChange={(e) => flip('', (e.target as HTMLInputElement).checked)}
            />{' '}
            All agents
          </label>
        </li>
        {names.map((n) => {
          const own = sync.agents[n];
          return (
            <li key={n}>
              <label>
                <input
                  type="checkbox"
                  name={`agent-${n}`}
                  checked={own ?? sync.all}
                  disabled={busy !== ''}
                  onChange={(e) => flip(n, (e.target as HTMLInputElement).checked)}
                />{' '}
                {n}
              </label>{' '}
              <span class="muted">{own === undefined ? '(follows all agents)' : ''}</span>
            </li>
          );
        })}
      </ul>
    </section>
  );
}

function ActivityPanel({ items, stream }: { items: Activity[]; stream: StreamState }) {
  return (
    <section class="panel" aria-label="Live activity">
      <h2>
        Live activity <span class={`badge stream-${stream}`}>{stream === 'open' ? 'live' : stream}</span>
      </h2>
      {items.length === 0 ? (
        <p class="muted">Nothing has happened since this page opened.</p>
      ) : (
        <ul class="activity" data-testid="activity">
          {items.map((a) => (
            <li key={a.id}>
              <span class="muted">{a.at}</span> <strong>{a.name}</strong>{' '}
              {a.kind === 'artifact.synced' ? `imported from ${a.agent}` : ''} <span class="muted">{a.detail}</span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

export default function OverviewPage() {
  const who = useContext(SessionContext);
  const [status, setStatus] = useState<DaemonStatus | null>(null);
  const [sync, setSync] = useState<SyncState | null>(null);
  const [items, setItems] = useState<Activity[]>([]);
  const [stream, setStream] = useState<StreamState>('connecting');
  const refresh = () => {
    getDaemon().then(setStatus).catch(() => {});
  };
  useEffect(() => {
    refresh();
    getSync().then(setSync).catch(() => {});
    const s = new EventStream({
      url: '/api/events/stream',
      onEvent: (ev) => {
        if (!SHOWN.includes(ev.type)) return;
        setItems((old) => [activityOf(ev), ...old].slice(0, KEEP));
        refresh();
      },
      onState: (st) => setStream(st),
    });
    s.start();
    const timer = setInterval(refresh, 5000);
    return () => {
      clearInterval(timer);
      s.stop();
    };
  }, []);
  return (
    <PageFrame title="Overview">
      <p class="muted">Signed in as {who?.user ?? ''}.</p>
      <div class="panels">
        <StatusPanel status={status} onChange={refresh} />
        <SwitchesPanel sync={sync} onSync={setSync} />
      </div>
      <ActivityPanel items={items} stream={stream} />
    </PageFrame>
  );
}
