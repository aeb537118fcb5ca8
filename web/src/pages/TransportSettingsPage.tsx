import { useEffect, useState } from 'preact/hooks';
import { ApiError } from '../lib/api';
import { getTransport, setTransport } from '../lib/remote';
import type { TransportInfo } from '../lib/remote';
import { PageFrame } from './PageFrame';

const LABELS: Record<string, string> = { local: 'Through the remote plug-in, or on this device only' };

export default function TransportSettingsPage() {
  const [info, setInfo] = useState<TransportInfo | null>(null);
  const [error, setError] = useState('');
  useEffect(() => {
    getTransport()
      .then(setInfo)
      .catch((e: unknown) => setError(e instanceof ApiError ? e.message : String(e)));
  }, []);
  const choose = async (mode: string) => {
    setError('');
    try {
      setInfo(await setTransport(mode));
    } catch (e) {
      setError(e instanceof ApiError ? e.message : String(e));
    }
  };
  return (
    <PageFrame title="Transport settings">
      <p class="muted">How events travel between your devices.</p>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      {info && (
        <fieldset class="panel" data-testid="transport">
          <legend>Transport</legend>
          {info.available.map((m) => (
            <label key={m}>
              <input type="radio" name="mode" value={m} checked={info.mode === m} onChange={() => void choose(m)} /> {LABELS[m] ?? m}
            </label>
          ))}
          <p class="muted">A relay of your own is not available yet.</p>
        </fieldset>
      )}
    </PageFrame>
  );
}
