// The event backfill: the store's events, newest first, one page at a time behind the live
// stream. A page never splits one millisecond, so it may hold more events than asked for.

import { api } from './api';

export interface EventRecord {
  seq: number; // the paging key: the event's time in milliseconds (never later than it)
  type: string;
  timestamp: string;
  artifactId?: string;
  kind?: string;
  agent?: string;
  name?: string;
  action?: string;
  sourcePath?: string;
  targetAgents?: string[];
  scope?: string;
  projectId?: string;
  projectPath?: string;
  origin?: string;
}

export interface EventPage {
  events: EventRecord[];
  nextBefore: number;
}

// The page size the dashboard asks for.
export const PAGE_SIZE = 100;

export const backfillEvents = (before: number, limit = PAGE_SIZE) =>
  api<EventPage>('GET', `/api/events?${new URLSearchParams({ before: String(before), limit: String(limit) }).toString()}`);

// Whether the history goes on past page: a short page is the last, and a page ending at the
// key 0 (events without a time) leaves nothing older to ask for.
export const hasOlder = (page: EventPage, limit = PAGE_SIZE) => page.events.length >= limit && page.nextBefore > 0;
