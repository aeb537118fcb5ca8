// The dashboard's pages and the client-side addresses that show them. Each page is its own
// chunk, loaded when it is first shown; the server answers every address below with the index
// page, so each one also loads directly.

import type { ComponentType } from 'preact';

export interface PageProps {
  params: Record<string, string>;
}

export interface Route {
  pattern: string; // "/conflicts/:id": a ":name" segment matches one non-empty segment
  title: string; // the page's heading
  nav?: string; // the label in the navigation, for the pages listed there
  load: () => Promise<ComponentType<PageProps>>;
}

export const routes: Route[] = [
  { pattern: '/', title: 'Overview', nav: 'Overview', load: () => import('./pages/OverviewPage').then((m) => m.default) },
  { pattern: '/agents', title: 'Agents', nav: 'Agents', load: () => import('./pages/AgentsPage').then((m) => m.default) },
  { pattern: '/agents/:id', title: 'Agent', load: () => import('./pages/AgentDetailPage').then((m) => m.default) },
  { pattern: '/projects', title: 'Projects', nav: 'Projects', load: () => import('./pages/ProjectsPage').then((m) => m.default) },
  { pattern: '/projects/pending', title: 'Pending projects', nav: 'Pending projects', load: () => import('./pages/PendingProjectsPage').then((m) => m.default) },
  { pattern: '/conflicts', title: 'Conflicts', nav: 'Conflicts', load: () => import('./pages/ConflictsPage').then((m) => m.default) },
  { pattern: '/conflicts/:id', title: 'Conflict', load: () => import('./pages/ConflictDetailPage').then((m) => m.default) },
  { pattern: '/rules', title: 'Rules', nav: 'Rules', load: () => import('./pages/RulesPage').then((m) => m.default) },
  { pattern: '/rules/presets', title: 'Rule presets', load: () => import('./pages/RulePresetsPage').then((m) => m.default) },
  { pattern: '/rules/:id', title: 'Rule', load: () => import('./pages/RuleDetailPage').then((m) => m.default) },
  { pattern: '/events', title: 'Events', nav: 'Events', load: () => import('./pages/EventsPage').then((m) => m.default) },
  { pattern: '/conversations', title: 'Conversations', nav: 'Conversations', load: () => import('./pages/ConversationsPage').then((m) => m.default) },
  { pattern: '/conversations/:id', title: 'Conversation branches', load: () => import('./pages/BranchesPage').then((m) => m.default) },
  { pattern: '/backups', title: 'Native backups', nav: 'Backups', load: () => import('./pages/BackupsPage').then((m) => m.default) },
  { pattern: '/pairing', title: 'Pairing', nav: 'Pairing', load: () => import('./pages/PairingPage').then((m) => m.default) },
  { pattern: '/onboarding', title: 'Getting started', nav: 'Getting started', load: () => import('./pages/OnboardingPage').then((m) => m.default) },
  { pattern: '/settings', title: 'Settings', nav: 'Settings', load: () => import('./pages/SettingsPage').then((m) => m.default) },
  { pattern: '/settings/transport', title: 'Transport settings', load: () => import('./pages/TransportSettingsPage').then((m) => m.default) },
  { pattern: '/help', title: 'Help', nav: 'Help', load: () => import('./pages/HelpPage').then((m) => m.default) },
];

// The route that shows path and the values of its ":name" segments, or null. A literal segment
// wins over a ":name" one ("/projects/pending" is not the project "pending").
export function matchRoute(path: string, table: Route[] = routes): { route: Route; params: Record<string, string> } | null {
  const segs = path.split('/').filter((s) => s !== '');
  let best: { route: Route; params: Record<string, string>; literals: number } | null = null;
  for (const route of table) {
    const pat = route.pattern.split('/').filter((s) => s !== '');
    if (pat.length !== segs.length) continue;
    const params: Record<string, string> = {};
    let literals = 0;
    let ok = true;
    for (let i = 0; i < pat.length && ok; i++) {
      const p = pat[i] as string;
      const s = segs[i] as string;
      if (p.startsWith(':')) {
        try {
          params[p.slice(1)] = decodeURIComponent(s);
        } catch {
          ok = false;
        }
      } else if (p === s) {
        literals++;
      } else {
        ok = false;
      }
    }
    if (ok && (!best || literals > best.literals)) best = { route, params, literals };
  }
  return best ? { route: best.route, params: best.params } : null;
}
