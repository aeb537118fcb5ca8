import { useEffect, useState } from 'preact/hooks';
import { ApiError } from '../lib/api';
import { formatNanos, getConfig, getConfigPath, patchConfig } from '../lib/daemon';
import { Link } from '../nav';
import { PageFrame } from './PageFrame';

// The settings this page changes: what config.json calls them, and how they are shown.
const DURATIONS: [string, string][] = [
  ['hermesWatchInterval', 'Hermes watch interval'],
  ['snapshotMaxAgeConversation', 'Snapshot age limit: conversations'],
  ['snapshotMaxAgeMemory', 'Snapshot age limit: memories'],
  ['snapshotMaxAgeSkill', 'Snapshot age limit: skills'],
  ['snapshotMaxAgeTool', 'Snapshot age limit: tools'],
];
const NUMBERS: [string, string][] = [
  ['snapshotCadenceConversation', 'Snapshot every N events: conversations'],
  ['snapshotCadenceMemory', 'Snapshot every N events: memories'],
  ['snapshotCadenceSkill', 'Snapshot every N events: skills'],
  ['snapshotCadenceTool', 'Snapshot every N events: tools'],
  ['storeHighWatermarkGB', 'Store high watermark (GB)'],
];

type Values = Record<string, string>;

function valuesOf(cfg: Record<string, unknown>): Values {
  const v: Values = { logLevel: typeof cfg.logLevel === 'string' ? cfg.logLevel : '' };
  for (const [k] of DURATIONS) v[k] = formatNanos(Number(cfg[k] ?? 0));
  for (const [k] of NUMBERS) v[k] = String(cfg[k] ?? 0);
  const web = (cfg.web ?? {}) as Record<string, unknown>;
  v['web.port'] = String(web.port ?? 0);
  return v;
}

export default function SettingsPage() {
  const [saved, setSaved] = useState<Values | null>(null);
  const [values, setValues] = useState<Values>({});
  const [path, setPath] = useState('');
  const [error, setError] = useState('');
  const [note, setNote] = useState('');
  const load = () =>
    getConfig()
      .then((c) => {
        const v = valuesOf(c);
        setSaved(v);
        setValues(v);
      })
      .catch((e: unknown) => setError(e instanceof Error ? e.message : String(e)));
  useEffect(() => {
    void load();
    getConfigPath()
      .then((p) => setPath(p.path))
      .catch(() => {});
  }, []);

  const save = async (e: Event) => {
    e.preventDefault();
    if (!saved) return;
    setError('');
    setNote('');
    const change: Record<string, unknown> = {};
    if (values.logLevel !== saved.logLevel) change.logLevel = values.logLevel;
    // A duration goes as typed: the daemon reads texts such as 90s or 1h30m.
    for (const [k] of DURATIONS) if (values[k] !== saved[k]) change[k] = values[k];
    for (const [k] of NUMBERS) if (values[k] !== saved[k]) change[k] = Number(values[k]);
    if (values['web.port'] !== saved['web.port']) change.web = { port: Number(values['web.port']) };
    if (Object.keys(change).length === 0) {
      setNote('Nothing changed.');
      return;
    }
    try {
      await patchConfig(change);
      setNote('Saved. The daemon applies these settings at its next reload (torvelin daemon reload) or start.');
      await load();
    } catch (err) {
      setError(err instanceof ApiError ? err.message : String(err));
    }
  };

  const field = (k: string, label: string, type = 'text') => (
    <div key={k}>
      <label for={k}>{label}</label>
      <input
        id={k}
        name={k}
        type={type}
        value={values[k] ?? ''}
        onInput={(e) => setValues({ ...values, [k]: (e.target as HTMLInputElement).value })}
      />
    </div>
  );

  return (
    <PageFrame title="Settings">
      {path && (
        <p class="muted">
          These settings live in <code data-testid="config-path">{path}</code>.
        </p>
      )}
      {saved === null && !error ? (
        <p class="muted">Loading…</p>
      ) : (
        <form class="settings panel" onSubmit={save}>
          {field('logLevel', 'Log level (debug, info, warn or error)')}
          {DURATIONS.map(([k, label]) => field(k, `${label} (such as 90s or 1h30m)`))}
          {NUMBERS.map(([k, label]) => field(k, label, 'number'))}
          {field('web.port', 'Web UI port (0: chosen at each start)', 'number')}
          {error && (
            <p class="error" role="alert" data-testid="settings-error">
              {error}
            </p>
          )}
          {note && (
            <p class="ok" role="status">
              {note}
            </p>
          )}
          <p>
            <button type="submit">Save</button>
          </p>
        </form>
      )}
      <p>
        <Link href="/settings/transport">Transport settings</Link>
      </p>
    </PageFrame>
  );
}
