import { useEffect, useState } from 'preact/hooks';
import { ApiError } from '../lib/api';
import { approveJoin, joinStatus, pairDevice, remoteStatus, requestJoin, unpairDevice, verifyRemote } from '../lib/remote';
import type { JoinStatus, RemoteStatus } from '../lib/remote';
import { PageFrame } from './PageFrame';

const message = (e: unknown) => (e instanceof ApiError ? e.message : String(e));

export default function PairingPage() {
  const [status, setStatus] = useState<RemoteStatus | null>(null);
  const [join, setJoin] = useState<JoinStatus | null>(null);
  const [token, setToken] = useState('');
  const [name, setName] = useState('');
  const [error, setError] = useState('');
  const [note, setNote] = useState('');
  const [busy, setBusy] = useState(false);
  const load = () =>
    Promise.all([
      remoteStatus()
        .then(setStatus)
        .catch((e: unknown) => setError(message(e))),
      joinStatus()
        .then(setJoin)
        .catch((e: unknown) => setError(message(e))),
    ]);
  useEffect(() => {
    void load();
  }, []);

  const act = async (what: () => Promise<string>) => {
    setError('');
    setNote('');
    setBusy(true);
    try {
      setNote(await what());
    } catch (e) {
      setError(message(e));
    }
    setBusy(false);
    await load();
  };

  return (
    <PageFrame title="Pairing">
      <p class="muted">
        Pairing links this device with your cloud account through the remote plug-in, so that its changes travel
        end-to-end encrypted to your other devices.
      </p>
      {status && (
        <dl class="panel" data-testid="remote-status">
          <dt>Remote plug-in</dt>
          <dd>{status.configured ? (status.enabled ? 'configured' : 'configured, switched off') : 'not configured'}</dd>
          <dt>Paired</dt>
          <dd>{status.paired ? `yes: device ${status.device_id}, account ${status.account_id}` : 'no'}</dd>
          <dt>Relay link</dt>
          <dd>{status.conn_state}</dd>
        </dl>
      )}
      {error && (
        <p class="error" role="alert" data-testid="pairing-error">
          {error}
        </p>
      )}
      {note && (
        <p class="ok" role="status">
          {note}
        </p>
      )}
      <form
        class="panel"
        data-testid="pair-form"
        onSubmit={(e) => {
          e.preventDefault();
          void act(async () => {
            const r = await pairDevice(token, name);
            setToken('');
            return `Paired as device ${r.device_id}.`;
          });
        }}
      >
        <h2>Pair this device</h2>
        <div>
          <label for="token">One-time pairing token</label>
          <input id="token" name="token" type="password" autocomplete="off" value={token} onInput={(e) => setToken((e.target as HTMLInputElement).value)} />
        </div>
        <div>
          <label for="device-name">Device name (optional)</label>
          <input id="device-name" name="device-name" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        </div>
        <p>
          <button type="submit" disabled={busy}>
            Pair
          </button>
        </p>
      </form>
      <p>
        <button
          type="button"
          disabled={busy}
          onClick={() => act(async () => {
            const r = await verifyRemote();
            return r.connected ? `Connected: ${r.message}` : `Not connected: ${r.message}`;
          })}
        >
          Check the connection
        </button>{' '}
        <button
          type="button"
          disabled={busy || !status?.paired}
          onClick={() => {
            if (window.confirm('Unpair this device? It stops exchanging changes with your other devices.')) {
              void act(async () => {
                await unpairDevice();
                return 'Unpaired.';
              });
            }
          }}
        >
          Unpair
        </button>
      </p>
      {join && <JoinPanel join={join} busy={busy} act={act} />}
    </PageFrame>
  );
}

const JOIN_STATES: Record<string, string> = {
  'not-configured': 'no remote plug-in is configured',
  'not-paired': 'pair this device first',
  member: 'this device holds the account\u2019s trust chain',
  approved: 'approved: finish with `torvelin remote join finish`, then restart the daemon',
  requested: 'waiting for a device of the account to approve',
  'not-joined': 'not part of the account yet',
};

// This device's place in the account, its own join request, and the requests a device of the
// account approves.
function JoinPanel({ join, busy, act }: { join: JoinStatus; busy: boolean; act: (what: () => Promise<string>) => Promise<void> }) {
  const others = join.requests.filter((r) => r.device_id !== join.device_id);
  return (
    <section class="panel" data-testid="join-panel">
      <h2>Add a device to the account</h2>
      <dl>
        <dt>This device</dt>
        <dd data-testid="join-state">{JOIN_STATES[join.state] ?? join.state}</dd>
        {join.request_id && (
          <>
            <dt>Its join request</dt>
            <dd data-testid="own-request">
              {join.request_id}, code <code>{join.code}</code>
            </dd>
          </>
        )}
      </dl>
      {join.list_error && <p class="error">{`The relay's join requests could not be read: ${join.list_error}`}</p>}
      {join.state === 'not-joined' && (
        <p>
          <button
            type="button"
            disabled={busy}
            data-testid="join-request"
            onClick={() =>
              act(async () => {
                const r = await requestJoin();
                return `Join request ${r.request_id} sent. Check that a device of the account shows the code ${r.code}, and approve it there.`;
              })
            }
          >
            Ask to join the account
          </button>
        </p>
      )}
      {join.state === 'member' && (
        <>
          <h3>Waiting requests</h3>
          {others.length === 0 ? (
            <p class="muted">No device asks to join.</p>
          ) : (
            <table data-testid="join-requests">
              <thead>
                <tr>
                  <th>Request</th>
                  <th>Device</th>
                  <th>Code</th>
                  <th />
                </tr>
              </thead>
              <tbody>
                {others.map((r) => (
                  <tr key={r.request_id}>
                    <td>{r.request_id}</td>
                    <td>{r.device_id}</td>
                    <td>
                      <code>{r.code}</code>
                    </td>
                    <td>
                      {r.approved ? (
                        'approved'
                      ) : (
                        <button
                          type="button"
                          disabled={busy}
                          onClick={() => {
                            if (window.confirm(`Approve device ${r.device_id}? Only when it shows the code ${r.code}.`)) {
                              void act(async () => {
                                const a = await approveJoin(r.request_id);
                                return `Approved: device ${a.device_id} is in the account roster. Finish on it with \`torvelin remote join finish\`.`;
                              });
                            }
                          }}
                        >
                          Approve
                        </button>
                      )}
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </>
      )}
    </section>
  );
}
