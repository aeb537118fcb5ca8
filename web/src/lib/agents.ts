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
export const searchConversations = (q: string, limit = 50) =>
  api<{ query?: string; conversations: ConversationSummary[] }>(
    'GET',
    `/api/conversations?${new URLSearchParams({ q, limit: String(limit) }).toString()}`,
  );

// "3 Mar, 14:05" in the browser's own locale; "" for an absent time.
export function formatWhen(iso: string | undefined): string {
  if (!iso) return '';
  const t = new Date(iso);
  if (Number.isNaN(t.getTime())) return iso;
  return t.toLocaleString(undefined, { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' });
}
