import { useEffect, useState } from 'preact/hooks';
import { formatWhen } from '../lib/agents';
import { ApiError } from '../lib/api';
import { backfillEvents, hasOlder } from '../lib/events';
import type { EventRecord } from '../lib/events';
import { Link } from '../nav';
import { PageFrame } from './PageFrame';

// A record's key among the shown ones: its artifact, kind and time (the records carry no event ID).
const rowKey = (e: EventRecord, i: number) => `${e.kind ?? ''}/${e.artifactId ?? ''}/${e.timestamp}/${i}`;

export default function EventsPage() {
  const [events, setEvents] = useState<EventRecord[]>([]);
  const [next, setNext] = useState(0);
  const [more, setMore] = useState(false);
  const [loading, setLoading] = useState(true);
  const [failure, setFailure] = useState('');

  // Asks for the page before `before` (0: the newest) and appends it.
  const load = (before: number) => {
    setLoading(true);
    setFailure('');
    backfillEvents(before)
      .then((page) => {
        setEvents((shown) => (before === 0 ? page.events : shown.concat(page.events)));
        setNext(page.nextBefore);
        setMore(hasOlder(page));
      })
      .catch((e: unknown) => setFailure(e instanceof ApiError ? e.message : String(e)))
      .finally(() => setLoading(false));
  };
  useEffect(() => load(0), []);

  return (
    <PageFrame title="Events">
      <p class="muted">
        Every change the store recorded, newest first. <Link href="/">The overview</Link> shows what happens now.
      </p>
      {failure && (
        <p class="error" data-testid="events-error">
          {failure}
        </p>
      )}
      {events.length === 0 && !loading ? (
        <p class="muted" data-testid="no-events">
          The store has recorded no event yet.
        </p>
      ) : (
        <table class="list" data-testid="events">
          <thead>
            <tr>
              <th>When</th>
              <th>What</th>
              <th>Artifact</th>
              <th>Agent</th>
              <th>Origin</th>
            </tr>
          </thead>
          <tbody>
            {events.map((e, i) => (
              <tr key={rowKey(e, i)} data-testid="event" data-kind={e.kind ?? ''}>
                <td class="small">{formatWhen(e.timestamp)}</td>
                <td>
                  {e.action ?? e.type} <span class="badge">{e.type.replace(/^artifact\./, '')}</span>
                </td>
                <td>
                  {e.kind === 'conversation' && e.artifactId ? (
                    <Link href={`/conversations/${encodeURIComponent(e.artifactId)}`}>{e.name || e.artifactId}</Link>
                  ) : (
                    e.name || e.artifactId
                  )}{' '}
                  <span class="muted small">{e.kind}</span>
                </td>
                <td>{e.agent}</td>
                <td class="muted small">{e.origin}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <p class="actions">
        {more ? (
          <button type="button" disabled={loading} onClick={() => load(next)} data-testid="older">
            {loading ? 'Loading…' : 'Older events'}
          </button>
        ) : (
          events.length > 0 && (
            <span class="muted" data-testid="events-end">
              {events.length} {events.length === 1 ? 'event' : 'events'}: the beginning of the history.
            </span>
          )
        )}
      </p>
    </PageFrame>
  );
}
