import { useEffect, useState } from 'preact/hooks';
import { headTime, listConflicts } from '../lib/conflicts';
import type { Conflict } from '../lib/conflicts';
import { Link } from '../nav';
import { PageFrame } from './PageFrame';

export default function ConflictsPage() {
  const [conflicts, setConflicts] = useState<Conflict[] | null>(null);
  useEffect(() => {
    listConflicts()
      .then(setConflicts)
      .catch(() => setConflicts([])); // the shell shows the error
  }, []);
  return (
    <PageFrame title="Conflicts">
      {!conflicts ? (
        <p class="muted">Loading the conflicts…</p>
      ) : conflicts.length === 0 ? (
        <p class="muted" data-testid="no-conflicts">
          No conflicts: every artifact's agents agree.
        </p>
      ) : (
        <table class="list" data-testid="conflicts">
          <thead>
            <tr>
              <th>Artifact</th>
              <th>Kind</th>
              <th>Heads</th>
            </tr>
          </thead>
          <tbody>
            {conflicts.map((c) => {
              const heads = c.heads ?? [];
              return (
                <tr key={c.artifactId} data-conflict={c.artifactId}>
                  <td>
                    <Link href={`/conflicts/${encodeURIComponent(c.artifactId)}`}>{c.title || c.artifactId}</Link>
                    {c.title && <div class="muted small">{c.artifactId}</div>}
                    {c.description && <div class="small">{c.description}</div>}
                  </td>
                  <td>{c.kind || <span class="muted">unreadable record</span>}</td>
                  <td>
                    {heads.map((h, i) => (
                      <div key={h.eventId || i} class="small">
                        <span class="badge">{String.fromCharCode(65 + i)}</span> {h.sourceAgent}{' '}
                        <span class="muted">{headTime(h.absTimestamp)}</span>
                      </div>
                    ))}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
    </PageFrame>
  );
}
