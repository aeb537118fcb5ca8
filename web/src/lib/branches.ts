// The conversation branches endpoints: a conversation's branches with the agents that
// materialise each, a fork at one of its events for an agent, and the checkout of a branch into
// an agent.

import { api } from './api';

export interface ConversationBranch {
  name: string;
  createdAt?: string;
  lastEventAt?: string;
  head?: string;
  forkedFrom?: string;
  forkedFromHash?: string;
  originAgent?: string;
  rationale?: string;
  archived?: boolean;
  mergedInto?: string;
  eventCount: number;
  materializedAgents: string[];
}

export interface ConversationBranches {
  artifactId: string;
  branches: ConversationBranch[];
}

export interface BranchMutation {
  artifactId: string;
  branch: string;
  agent: string;
  path?: string;
  materialized: boolean;
  warning?: string;
  operation: 'fork' | 'checkout';
  createdBranch?: boolean;
}

const base = (id: string) => `/api/conversations/${encodeURIComponent(id)}`;

export const listBranches = (id: string) => api<ConversationBranches>('GET', `${base(id)}/branches`);
export const forkConversation = (
  id: string,
  req: { fromEventId: string; targetAgent: string; branch?: string; rationale?: string },
) => api<BranchMutation>('POST', `${base(id)}/fork`, req);
export const checkoutBranch = (id: string, agent: string, branch: string) =>
  api<BranchMutation>('POST', `${base(id)}/checkout`, { agent, branch });
