// The conflicts endpoints: the artifacts held in conflict, one conflict with the analysis of its
// first two heads, and its settlement by any of its heads or a manual merge.

import { api } from './api';

export interface ConflictHead {
  sourceAgent: string;
  eventId: string;
  contentSha256: string;
  absTimestamp: number; // seconds since the epoch
  payloadPreview?: string; // the detail only
}

export interface Conflict {
  artifactId: string;
  kind: string;
  heads: ConflictHead[] | null;
  title?: string; // the list only, for conversations
  description?: string;
}

export interface ConflictHeadAnalysis {
  label: string;
  sourceAgent: string;
  summary: string;
  primaryText?: string;
  payloadJson?: string;
}

export interface ConflictDifference {
  label: string;
  status: 'changed' | 'only-a' | 'only-b';
  headA?: string;
  headB?: string;
}

export interface ConflictAnalysis {
  summary: string;
  recommendation: string;
  autoResolvable?: boolean;
  preferredHead?: string;
  heads?: ConflictHeadAnalysis[];
  differences?: ConflictDifference[];
}

export interface ConflictDetail extends Conflict {
  analysis?: ConflictAnalysis;
}

// "accept-a" takes the first head, "accept-b" the second, and so on: a head for each file that
// differs.
export type ResolveAction = `accept-${string}` | 'manual';

export const listConflicts = () => api<Conflict[]>('GET', '/api/conflicts');
export const getConflict = (id: string) => api<ConflictDetail>('GET', `/api/conflicts/${encodeURIComponent(id)}`);
export const resolveConflict = (id: string, action: ResolveAction, manualBody = '') =>
  api<{ action: string; resolved: string }>('POST', `/api/conflicts/${encodeURIComponent(id)}/resolve`, {
    action,
    manualBody,
  });

// A head's time for people: the local date and time, or "" for none.
export function headTime(seconds: number): string {
  if (!seconds) return '';
  return new Date(seconds * 1000).toLocaleString();
}
