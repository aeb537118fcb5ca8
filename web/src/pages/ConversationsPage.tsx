import { useEffect, useState } from 'preact/hooks';
import { formatWhen, searchConversations } from '../lib/agents';
import type { ConversationSummary } from '../lib/agents';
import { Link } from '../nav';
import { PageFrame } from './PageFrame';

// How long typing pauses before the list is asked for again.
const SETTLE_MS = 250;

export default function ConversationsPage() {
  const [query, setQuery] = useState(() => new URLSearchParams(window.location.search).get('q') ?? '');
  const [found, setFound] = useState<{ query: string; list: ConversationSummary[] } | null>(null);
  useEffect(() => {
    let live = true;
    const timer = setTimeout(() => {
      const q = query.trim();
      // The address keeps the query, so a reload or a shared link shows the same list.
      window.history.replaceState(null, '', q ? `?${new URLSearchParams({ q }).toString()}` : window.location.pathname);
      searchConversations(q)
        .then((r) => live && setFound({ query: q, list: r.conversations }))
        .catch(() => live && setFound({ query: q, list: [] })); // the shell shows the error
    }, SETTLE_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [query]);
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
      ) : found.list.length === 0 ? (
        <p class="muted" data-testid="no-conversations">
          {found.query ? `No conversation matches “${found.query}”.` : 'The store holds no conversation yet.'}
        </p>
      ) : (
        <ul class="conversations" data-testid="conversations">
          {found.list.map((c) => (
            <li key={c.artifactId} data-artifact={c.artifactId}>
              <div class="title">
                <Link href={`/conversations/${encodeURIComponent(c.artifactId)}`}>{c.title}</Link>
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
    </PageFrame>
  );
}
