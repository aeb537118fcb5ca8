import { useEffect, useState } from 'preact/hooks';
import { ApiError } from '../lib/api';
import {
  backupStatus,
  cancelBackupJob,
  deleteBackup,
  listBackups,
  overrideSafety,
  restoreBackup,
  saveRetention,
  saveSchedule,
  startBackup,
} from '../lib/backups';
import type { BackupInfo, BackupJob, BackupStatus, RestoreResult } from '../lib/backups';
import { PageFrame } from './PageFrame';

const STATE_TEXT: Record<string, string> = {
  blocked: 'Held until backed up',
  overridden: 'Syncing without a backup (override)',
  protected: 'Protected',
  partial: 'Protected except files the backup could not take',
  backup_required: 'Backup required',
};

const active = (j: BackupJob) => j.state === 'running' || j.state === 'canceling';
const message = (e: unknown) => (e instanceof ApiError ? e.message : String(e));
const when = (t?: string) => (t ? new Date(t).toLocaleString() : '');

function megabytes(n: number): string {
  return n < 1024 * 1024 ? `${Math.ceil(n / 1024)} KiB` : `${(n / (1024 * 1024)).toFixed(1)} MiB`;
}

export default function BackupsPage() {
  const [status, setStatus] = useState<BackupStatus | null>(null);
  const [backups, setBackups] = useState<BackupInfo[]>([]);
  const [error, setError] = useState('');
  const [note, setNote] = useState('');
  const [interval, setIntervalText] = useState('1440');
  const [enabled, setEnabled] = useState(false);
  const [destination, setDestination] = useState('local');
  const [retention, setRetention] = useState<Record<string, string>>({});
  const [restored, setRestored] = useState<RestoreResult | null>(null);

  const load = async () => {
    try {
      const [s, list] = await Promise.all([backupStatus(), listBackups()]);
      setStatus(s);
      setBackups(list);
      return s;
    } catch (e) {
      setError(message(e));
      listBackups()
        .then(setBackups)
        .catch(() => {});
      return null;
    }
  };
  const loadForms = async () => {
    const s = await load();
    if (!s) return;
    setEnabled(s.schedule.enabled);
    setIntervalText(String(s.schedule.intervalMinutes || 1440));
    setDestination(s.schedule.destination || 'local');
    const r: Record<string, string> = {};
    for (const a of s.safety) r[a.agent] = String(s.retention.perAgent?.[a.agent] ?? 5);
    setRetention(r);
  };
  useEffect(() => {
    void loadForms();
  }, []);
  // While a job runs, its state is polled.
  const running = status?.jobs?.some(active) ?? false;
  useEffect(() => {
    if (!running) return;
    const t = setInterval(() => void load(), 1000);
    return () => clearInterval(t);
  }, [running]);

  const act = async (what: () => Promise<unknown>, done: string) => {
    setError('');
    setNote('');
    try {
      await what();
      setNote(done);
    } catch (e) {
      setError(message(e));
    }
    await load();
  };

  const jobs = status?.jobs ?? [];
  return (
    <PageFrame title="Native backups">
      <p class="muted">
        Verbatim copies of each agent's own folders. An agent is written to only once a backup of its current folders
        exists, or you allow it without one.
      </p>
      {error && (
        <p class="error" role="alert" data-testid="backups-error">
          {error}
        </p>
      )}
      {note && (
        <p class="ok" role="status">
          {note}
        </p>
      )}
      <div class="panels">
        <section class="panel">
          <h2>Back up now</h2>
          <p>
            <button
              type="button"
              data-testid="start-backup"
              disabled={running}
              onClick={() => act(() => startBackup([], 'local'), 'Backup started.')}
            >
              Back up every agent
            </button>
          </p>
          {jobs.length > 0 && (
            <table data-testid="jobs">
              <thead>
                <tr>
                  <th>Job</th>
                  <th>State</th>
                  <th>Finished</th>
                  <th />
                </tr>
              </thead>
              <tbody>
                {jobs.map((j) => (
                  <tr key={j.id} data-job-state={j.state}>
                    <td>{j.id}</td>
                    <td>
                      {j.state}
                      {j.error ? `: ${j.error}` : ''}
                    </td>
                    <td>{when(j.completedAt)}</td>
                    <td>
                      {active(j) && (
                        <button type="button" onClick={() => act(() => cancelBackupJob(j.id), 'Cancelling the job.')}>
                          Cancel
                        </button>
                      )}
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </section>
        <section class="panel">
          <h2>Safety per agent</h2>
          {status && status.safety.length === 0 && <p class="muted">No agent has folders to back up.</p>}
          <ul data-testid="safety">
            {status?.safety.map((s) => (
              <li key={s.agent}>
                <strong>{s.agent}</strong>: {STATE_TEXT[s.state] ?? s.state}
                {s.lastError ? ` (last failure: ${s.lastError})` : ''}
                {s.missing && s.missing.length > 0 && (
                  <ul data-testid="safety-missing">
                    {s.missing.map((path) => (
                      <li key={path}>
                        <code>{path}</code>
                      </li>
                    ))}
                  </ul>
                )}
                {(s.state === 'blocked' || s.state === 'backup_required') && (
                  <button
                    type="button"
                    onClick={() => {
                      if (window.confirm(`Let ${s.agent} sync without a backup of its folders?`)) {
                        void act(() => overrideSafety(s.agent), `${s.agent} syncs without a backup.`);
                      }
                    }}
                  >
                    Sync without a backup
                  </button>
                )}
              </li>
            ))}
          </ul>
        </section>
        <section class="panel">
          <h2>Schedule</h2>
          <form
            data-testid="schedule"
            onSubmit={(e) => {
              e.preventDefault();
              void act(
                () => saveSchedule({ enabled, intervalMinutes: Number(interval), destination }),
                'Schedule saved.',
              );
            }}
          >
            <label>
              <input type="checkbox" name="enabled" checked={enabled} onChange={(e) => setEnabled((e.target as HTMLInputElement).checked)} />{' '}
              Back up on a schedule
            </label>
            <div>
              <label for="interval">Every (minutes)</label>
              <input id="interval" name="interval" type="number" value={interval} onInput={(e) => setIntervalText((e.target as HTMLInputElement).value)} />
            </div>
            <div>
              <label for="destination">Destination</label>
              <select id="destination" value={destination} onChange={(e) => setDestination((e.target as HTMLSelectElement).value)}>
                <option value="local">This device</option>
                <option value="cloud">Cloud (encrypted)</option>
              </select>
            </div>
            {status?.schedule.nextRunAt && <p class="muted" data-testid="next-run">Next run: {when(status.schedule.nextRunAt)}</p>}
            <p>
              <button type="submit">Save schedule</button>
            </p>
          </form>
        </section>
        <section class="panel">
          <h2>Retention</h2>
          <form
            onSubmit={(e) => {
              e.preventDefault();
              const perAgent: Record<string, number> = {};
              for (const [a, n] of Object.entries(retention)) perAgent[a] = Number(n);
              void act(() => saveRetention({ perAgent }), 'Retention saved; older backups were pruned.');
            }}
          >
            {Object.entries(retention).map(([agent, n]) => (
              <div key={agent}>
                <label for={`keep-${agent}`}>Backups kept for {agent}</label>
                <input id={`keep-${agent}`} type="number" value={n} onInput={(e) => setRetention({ ...retention, [agent]: (e.target as HTMLInputElement).value })} />
              </div>
            ))}
            <p>
              <button type="submit" disabled={Object.keys(retention).length === 0}>
                Save retention
              </button>
            </p>
          </form>
          {status && <p class="muted">Cloud: {status.cloud.message ?? (status.cloud.available ? 'available' : 'not available')}</p>}
        </section>
      </div>
      <section class="panel">
        <h2>Backups</h2>
        {backups.length === 0 ? (
          <p class="muted" data-testid="no-backups">
            No backups yet.
          </p>
        ) : (
          <table data-testid="backups">
            <thead>
              <tr>
                <th>Backup</th>
                <th>Kind</th>
                <th>Taken</th>
                <th>Agents</th>
                <th>Size</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {backups.map((b) => (
                <tr key={`${b.location}:${b.id}`}>
                  <td>{b.id}</td>
                  <td>
                    {b.kind}
                    {b.location === 'cloud' ? ' (cloud)' : ''}
                  </td>
                  <td>{when(b.createdAt)}</td>
                  <td>{(b.agents ?? []).join(', ')}</td>
                  <td>
                    {b.fileCount} files, {megabytes(b.totalBytes)}
                  </td>
                  <td>
                    <button
                      type="button"
                      onClick={() => {
                        if (!window.confirm(`Restore ${b.id}? A reversible snapshot of the current folders is taken first.`)) return;
                        setRestored(null);
                        void act(async () => setRestored(await restoreBackup(b.id, '', b.location ?? '')), `Restored ${b.id}.`);
                      }}
                    >
                      Restore
                    </button>{' '}
                    <button
                      type="button"
                      onClick={() => {
                        if (window.confirm(`Delete ${b.id}?`)) void act(() => deleteBackup(b.id, b.location ?? ''), `Deleted ${b.id}.`);
                      }}
                    >
                      Delete
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
        {restored && (
          <p class="muted" data-testid="restored">
            {restored.files.filter((f) => f.ok).length} of {restored.files.length} files restored; the folders as they were
            are kept in {restored.preRestoreDir}.
          </p>
        )}
      </section>
    </PageFrame>
  );
}
