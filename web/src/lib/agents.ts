// The agents and conversation endpoints: every agent with its state and counts, one agent's
// detail, and the conversation search.

import { api } from './api';

export interface AgentSummary {
  name: string;
  version: string;
  surfaces?: string[];
  activeSurfaces?: string[];
  syncState: 'blocked' | 'active' | 'idle';
  lastActivity?: string;
  installed: boolean;
  globalRoots?: string[]; // the detail: every watched location
  artifactCount: number;
  syncEnabled: boolean;
}

export interface AgentEvent {
  timestamp: string;
  type: string;
  detail?: string;
}

export interface AgentDetail extends AgentSummary {
  namespaces: string[];
  recentEvents: AgentEvent[];
}

export interface ConversationSummary {
  artifactId: string;
  title: string;
  description?: string;
  sourceAgent?: string;
  sourcePath?: string;
  createdAt?: string;
  updatedAt?: string;
  turnCount: number;
  branchCount: number;
  materializedIn: string[];
}

export const listAgents = () => api<AgentSummary[]>('GET', '/api/agents');
export const getAgent = (name: string) => api<AgentDetail>('GET', `/api/agents/${encodeURIComponent(name)}`);
// One stretch of the conversations, newest first: `total` of them in all; `nextOffset`, when
// present, is where the next stretch starts; `truncated` says the search stopped at its budget
// (`searched` conversations looked at) before it found `limit` matches.
export interface ConversationPage {
  query?: string;
  conversations: ConversationSummary[];
  total: number;
  searched: number;
  nextOffset?: number;
  truncated?: boolean;
}

export const searchConversations = (q: string, limit = 50, offset = 0) =>
  api<ConversationPage>(
    'GET',
    `/api/conversations?${new URLSearchParams({ q, limit: String(limit), offset: String(offset) }).toString()}`,
  );

// The summary of one conversation: its ID is searched for, stretch by stretch, until the
// conversation is found or the walk ends.
export async function findConversation(id: string): Promise<ConversationSummary | null> {
  let offset = 0;
  for (;;) {
    const page = await searchConversations(id, 100, offset);
    const found = page.conversations.find((c) => c.artifactId === id);
    if (found) return found;
    if (!page.nextOffset) return null;
    offset = page.nextOffset;
  }
}

// Most characters of a title in a list; the conversation's own page shows all of it.
export const SHORT_TITLE = 100;

// The title cut at a word boundary to at most SHORT_TITLE characters, with an ellipsis.
export function shortTitle(title: string): string {
  const chars = Array.from(title);
  if (chars.length <= SHORT_TITLE) return title;
  const cut = chars.slice(0, SHORT_TITLE - 1).join('');
  const space = cut.lastIndexOf(' ');
  return `${(space > SHORT_TITLE / 2 ? cut.slice(0, space) : cut).trimEnd()}…`;
}

// "3 Mar, 14:05" in the browser's own locale; "" for an absent time.
export function formatWhen(iso: string | undefined): string {
  if (!iso) return '';
  const t = new Date(iso);
  if (Number.isNaN(t.getTime())) return iso;
  return t.toLocaleString(undefined, { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' });
}
