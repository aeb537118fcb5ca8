// The daemon's own endpoints: its state with pause and resume, the fan-out switches, the first-run
// checklist and the settings file.

import { api } from './api';

export interface DaemonStatus {
  version: string;
  pid: number;
  watchedDir: string;
  paused: boolean;
  uptime: number; // seconds
  state: 'paused' | 'active' | 'idle';
  pendingImports: number;
  remote?: { configured: boolean; enabled: boolean; conn_state: string; restart_count: number };
}

export interface SyncState {
  all: boolean;
  agents: Record<string, boolean>;
}

export interface OnboardingStep {
  id: string;
  complete: boolean;
  completedAt: string;
}

export const getDaemon = () => api<DaemonStatus>('GET', '/api/daemon');
export const pauseDaemon = () => api<{ paused: boolean }>('POST', '/api/daemon/pause');
export const resumeDaemon = () => api<{ paused: boolean }>('POST', '/api/daemon/resume');
export const getSync = () => api<SyncState>('GET', '/api/sync');
export const setSyncAll = (enabled: boolean) => api<SyncState>('POST', '/api/sync/all', { enabled });
export const setSyncAgent = (name: string, enabled: boolean) =>
  api<SyncState>('POST', `/api/sync/agents/${encodeURIComponent(name)}`, { enabled });
export const getOnboarding = () => api<{ steps: OnboardingStep[] }>('GET', '/api/onboarding/state');
export const getConfig = () => api<Record<string, unknown>>('GET', '/api/config');
export const patchConfig = (change: Record<string, unknown>) =>
  api<{ updated: Record<string, unknown> }>('PATCH', '/api/config', change);
export const getConfigPath = () => api<{ path: string }>('GET', '/api/config/raw-path');

// The agents this build knows, shown with a switch even before config.json names them.
export const BUILT_IN_AGENTS = ['claude-code', 'codex', 'hermes', 'openclaw', 'kilo'];

// "3h 4m", "12m 5s", "40s": a whole uptime in its two largest units.
export function formatUptime(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = s % 60;
  if (d > 0) return `${d}d ${h}h`;
  if (h > 0) return `${h}h ${m}m`;
  if (m > 0) return `${m}m ${r}s`;
  return `${r}s`;
}

// Nanoseconds as the shortest duration text the daemon reads back ("90s", "1h30m", "0").
export function formatNanos(ns: number): string {
  if (!ns) return '0';
  let s = Math.round(ns / 1e9);
  if (s * 1e9 !== ns) return `${ns / 1e6}ms`;
  const neg = s < 0;
  s = Math.abs(s);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = s % 60;
  return (neg ? '-' : '') + (h ? `${h}h` : '') + (m ? `${m}m` : '') + (r || (!h && !m) ? `${r}s` : '');
}
