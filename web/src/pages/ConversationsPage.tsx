import { useEffect, useState } from 'preact/hooks';
import { formatWhen, searchConversations, shortTitle } from '../lib/agents';
import type { ConversationPage, ConversationSummary } from '../lib/agents';
import { Link } from '../nav';
import { PageFrame } from './PageFrame';

// How long typing pauses before the list is asked for again.
const SETTLE_MS = 250;
// Conversations asked for at a time.
const STRETCH = 50;

// What the page has of one query's walk: the conversations found so far and where it goes on.
interface Found {
  query: string;
  list: ConversationSummary[];
  total: number;
  next: number; // 0 once the walk reached its end
  truncated: boolean;
}

const counted = (n: number) => `${n.toLocaleString()} ${n === 1 ? 'conversation' : 'conversations'}`;

function foundOf(query: string, page: ConversationPage, before: ConversationSummary[] = []): Found {
  return {
    query,
    list: [...before, ...page.conversations],
    total: page.total,
    next: page.nextOffset ?? 0,
    truncated: page.truncated === true,
  };
}

// Where the walk stands, and the button that goes on with it.
function Progress({ found, busy, more }: { found: Found; busy: boolean; more: () => void }) {
  const { query, list, total, next, truncated } = found;
  let text: string;
  let label = '';
  if (!query) {
    text = `Showing ${list.length.toLocaleString()} of ${counted(total)}.`;
    if (next) label = 'Show more';
  } else if (truncated && next) {
    // The search stopped at its budget: what it has not looked at yet may still match.
    text =
      `Searched the newest ${next.toLocaleString()} of ${counted(total)}` +
      (list.length === 0 ? `; none of them matches “${query}”.` : '.');
    label = 'Search further';
  } else if (next) {
    text = `${counted(list.length)} found in the newest ${next.toLocaleString()} of ${total.toLocaleString()}.`;
    label = 'Show more matches';
  } else {
    text = `${counted(list.length)} of ${total.toLocaleString()} ${list.length === 1 ? 'matches' : 'match'}.`;
  }
  return (
    <p class="muted" data-testid={truncated && list.length === 0 ? 'search-partial' : 'conversations-progress'}>
      {text}{' '}
      {label && (
        <button type="button" data-testid="more" disabled={busy} onClick={more}>
          {label}
        </button>
      )}
    </p>
  );
}

export default function ConversationsPage() {
  const [query, setQuery] = useState(() => new URLSearchParams(window.location.search).get('q') ?? '');
  const [found, setFound] = useState<Found | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    let live = true;
    const timer = setTimeout(() => {
      const q = query.trim();
      // The address keeps the query, so a reload or a shared link shows the same list.
      window.history.replaceState(null, '', q ? `?${new URLSearchParams({ q }).toString()}` : window.location.pathname);
      searchConversations(q, STRETCH)
        .then((r) => live && setFound(foundOf(q, r)))
        .catch(() => live && setFound({ query: q, list: [], total: 0, next: 0, truncated: false })); // the shell shows the error
    }, SETTLE_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [query]);
  const more = () => {
    if (!found?.next) return;
    const from = found;
    setBusy(true);
    searchConversations(from.query, STRETCH, from.next)
      .then((r) => setFound((now) => (now === from ? foundOf(from.query, r, from.list) : now)))
      .catch(() => {}) // the shell shows the error
      .finally(() => setBusy(false));
  };
  return (
    <PageFrame title="Conversations">
      <form class="search" role="search" onSubmit={(e) => e.preventDefault()}>
        <input
          type="search"
          name="q"
          aria-label="Search conversations"
          placeholder="Search titles, text, agents and paths"
          value={query}
          onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
        />
      </form>
      {!found ? (
        <p class="muted">Loading the conversations…</p>
      ) : found.list.length === 0 && !found.next ? (
        <p class="muted" data-testid="no-conversations">
          {found.query ? `No conversation matches “${found.query}”.` : 'The store holds no conversation yet.'}
        </p>
      ) : (
        <>
          {found.list.length > 0 && (
            <ul class="conversations" data-testid="conversations">
              {found.list.map((c) => (
                <li key={c.artifactId} data-artifact={c.artifactId}>
                  <div class="title" title={c.title}>
                    <Link href={`/conversations/${encodeURIComponent(c.artifactId)}`}>{shortTitle(c.title)}</Link>
                  </div>
                  {c.description && <div class="description">{c.description}</div>}
                  <div class="muted small">
                    {[
                      c.sourceAgent,
                      `${c.turnCount} ${c.turnCount === 1 ? 'turn' : 'turns'}`,
                      c.branchCount > 1 ? `${c.branchCount} branches` : '',
                      c.materializedIn.length > 0 ? `also in ${c.materializedIn.join(', ')}` : '',
                      formatWhen(c.updatedAt),
                    ]
                      .filter(Boolean)
                      .join(' · ')}
                  </div>
                  {c.sourcePath && (
                    <div class="small">
                      <code>{c.sourcePath}</code>
                    </div>
                  )}
                </li>
              ))}
            </ul>
          )}
          <Progress found={found} busy={busy} more={more} />
        </>
      )}
    </PageFrame>
  );
}
