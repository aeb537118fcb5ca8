import { useEffect, useState } from 'preact/hooks';
import { ApiError } from '../lib/api';
import { pairDevice, remoteStatus, unpairDevice, verifyRemote } from '../lib/remote';
import type { RemoteStatus } from '../lib/remote';
import { PageFrame } from './PageFrame';

const message = (e: unknown) => (e instanceof ApiError ? e.message : String(e));

export default function PairingPage() {
  const [status, setStatus] = useState<RemoteStatus | null>(null);
  const [token, setToken] = useState('');
  const [name, setName] = useState('');
  const [error, setError] = useState('');
  const [note, setNote] = useState('');
  const [busy, setBusy] = useState(false);
  const load = () =>
    remoteStatus()
      .then(setStatus)
      .catch((e: unknown) => setError(message(e)));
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
    </PageFrame>
  );
}
