// The rules endpoints: the user's sync rules beside the rules the relay pushed (read-only here),
// and the catalog of ready-made rules. A rule's id on the wire is its name.

import { api } from './api';

export interface RuleMatch {
  kind?: string; // "all" (also when absent) or "any"
  tag?: string[];
  type?: string[];
  toolKind?: string[];
  toolCapability?: string[];
  agentSource?: string[];
  deviceSource?: string[];
  path?: string;
  branchName?: string;
  scope?: {
    kind?: string[];
    project?: { id?: string[]; ephemeral?: boolean };
    namespace?: string[];
  };
}

export interface RuleRoute {
  agents?: string[]; // "!x" denies x; "__originatingAgent__" is the agent the artifact came from
  remote?: string; // "exclude" keeps it on this device
  skillMode?: string; // "lossy" or "strict"
  includeSecrets?: boolean;
  devices?: string[];
  historicalSyncDepth?: Record<string, number>;
}

export interface Rule {
  Name: string;
  Match: RuleMatch;
  Route: RuleRoute;
  Assign: { tags?: string[] };
  Mode: string; // "", "live", "scheduled" or "manual"
  ScheduledIntervalSeconds?: number;
  enabled?: boolean;
  Source?: 'local' | 'cloud';
}

export interface RulePreset {
  id: string;
  title: string;
  description: string;
  group: boolean;
  rules: Rule[];
}

const path = (name: string) => `/api/rules/${encodeURIComponent(name)}`;

export const listRules = () => api<Rule[]>('GET', '/api/rules');
export const getRule = (name: string) => api<Rule>('GET', path(name));
export const createRule = (rule: Rule) => api<Rule>('POST', '/api/rules', rule);
// A change: the keys present replace their fields (nested objects merge key by key, lists are
// replaced whole); null clears a list, a table or a flag.
export type RuleChange = { [K in keyof Rule]?: Rule[K] | null };
export const changeRule = (name: string, change: RuleChange) => api<Rule>('PATCH', path(name), change);
export const deleteRule = (name: string) => api<void>('DELETE', path(name));
export const listPresets = () => api<RulePreset[]>('GET', '/api/rules/presets');

// What a rule matches, where it routes and what it assigns, in one line (as `rules list` shows).
export function summariseRule(r: Rule): string {
  const parts: string[] = [];
  const add = (label: string, v?: string[]) => {
    if (v && v.length > 0) parts.push(label + v.join(','));
  };
  add('tag=', r.Match?.tag);
  add('type=', r.Match?.type);
  add('agentSource=', r.Match?.agentSource);
  add('\u2192', r.Route?.agents);
  if (r.Route?.remote === 'exclude') parts.push('remote=exclude');
  add('assign=', r.Assign?.tags);
  return parts.length === 0 ? '(catch-all)' : parts.join(' ');
}

// The outcome of adding a preset's rules one by one: the names added and, per name refused, the
// daemon's reason. A refusal does not stop the rules after it.
export interface ApplyOutcome {
  added: string[];
  refused: { name: string; reason: string }[];
}

export async function applyPreset(p: RulePreset): Promise<ApplyOutcome> {
  const out: ApplyOutcome = { added: [], refused: [] };
  for (const rule of p.rules) {
    try {
      await createRule(rule);
      out.added.push(rule.Name);
    } catch (e) {
      out.refused.push({ name: rule.Name, reason: e instanceof Error ? e.message : String(e) });
    }
  }
  return out;
}
