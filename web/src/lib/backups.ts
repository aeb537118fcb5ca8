// The native backup endpoints: verbatim snapshots of the agents' own folders, taken as background
// jobs, with each agent's safety gate, the schedule and the retention.

import { api } from './api';

export interface BackupInfo {
  id: string;
  path: string;
  kind: 'manual' | 'scheduled' | 'pre-sync' | 'pre-restore';
  createdAt: string;
  agents?: string[];
  totalBytes: number;
  fileCount: number;
  location?: 'local' | 'cloud';
  encrypted?: boolean;
}

export interface BackupJob {
  id: string;
  kind: string;
  state: 'running' | 'canceling' | 'succeeded' | 'failed' | 'canceled';
  destination: string;
  agents?: string[];
  createdAt: string;
  completedAt?: string;
  backup?: BackupInfo;
  error?: string;
}

export interface SafetyStatus {
  agent: string;
  state: 'blocked' | 'overridden' | 'protected' | 'partial' | 'backup_required';
  roots?: string[];
  backupId?: string;
  lastBackupAt?: string;
  lastError?: string;
  override: boolean;
  blocked: boolean;
  // The files of the agent's folders that its backup could not take (links, hard links, unreadable).
  missing?: string[];
}

export interface ScheduleConfig {
  enabled: boolean;
  intervalMinutes: number;
  agents?: string[];
  destination?: string;
  lastRunAt?: string;
  nextRunAt?: string;
}

export interface RetentionConfig {
  perAgent?: Record<string, number>;
}

export interface BackupStatus {
  safety: SafetyStatus[];
  schedule: ScheduleConfig;
  retention: RetentionConfig;
  cloud: { configured: boolean; paired: boolean; available: boolean; message?: string };
  jobs?: BackupJob[];
}

export interface RestoreResult {
  preRestoreDir: string;
  files: { path: string; bytes: number; ok: boolean; err?: string }[];
}

export const listBackups = () => api<BackupInfo[]>('GET', '/api/native-backups');
export const backupStatus = () => api<BackupStatus>('GET', '/api/native-backups/status');
export const startBackup = (agents: string[], destination: string) =>
  api<BackupJob>('POST', '/api/native-backups', { agents, destination });
export const cancelBackupJob = (jobId: string) => api<BackupJob>('POST', '/api/native-backups/jobs/cancel', { jobId });
export const overrideSafety = (agent: string) => api<SafetyStatus>('POST', '/api/native-backups/override', { agent });
export const saveSchedule = (s: ScheduleConfig) => api<ScheduleConfig>('PUT', '/api/native-backups/schedule', s);
export const saveRetention = (r: RetentionConfig) => api<RetentionConfig>('PUT', '/api/native-backups/retention', r);
export const restoreBackup = (backupId: string, agent: string, location: string) =>
  api<RestoreResult>('POST', '/api/native-backups/restore', { backupId, agent, location });
export const deleteBackup = (backupId: string, location: string) =>
  api<BackupInfo>('DELETE', '/api/native-backups', { backupId, location });
