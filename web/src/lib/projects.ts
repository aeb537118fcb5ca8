// The projects and pending-projects endpoints: the registered projects with their memory files,
// registering and removing a folder, and the decisions on pending projects (approve, deny,
// restore, link, dismiss an agent suggestion).

import { api } from './api';

export interface Project {
  id: string;
  path: string;
  scope: 'local' | 'global';
  agents: string[];
  displayName: string;
  vcs: 'git' | 'hg' | 'none';
}

export interface ProjectMemoryFile {
  name: string;
  sourcePath: string;
  content: string;
  syncedAgents: string[];
}

export interface PendingProject {
  id: string;
  artifactCount: number;
  samplePath?: string;
  source: 'artifact' | 'discovered' | 'agent-suggestion';
  agents?: string[];
  lastActive?: number; // Unix seconds
  isGitRepo?: boolean;
  denied?: boolean;
  suggestAgents?: string[];
}

export interface Registration {
  path: string;
  scope?: string;
  agents?: string[];
}

const seg = (id: string) => encodeURIComponent(id);

export const listProjects = () => api<Project[]>('GET', '/api/projects');
export const projectMemory = (id: string) => api<ProjectMemoryFile[]>('GET', `/api/projects/${seg(id)}/memory`);
export const registerProject = (r: Registration) => api<Project>('POST', '/api/projects', r);
export const removeProject = (id: string) => api<void>('DELETE', `/api/projects/${seg(id)}`);
export const dismissSuggestion = (id: string, agent: string) =>
  api<void>('POST', `/api/projects/${seg(id)}/dismiss-suggestion`, { agent });

export const listPending = () => api<PendingProject[]>('GET', '/api/pending');
export const approvePending = (id: string, r: Registration) => api<Project>('POST', `/api/pending/${seg(id)}/approve`, r);
export const denyPending = (id: string, path?: string) => api<void>('POST', `/api/pending/${seg(id)}/deny`, { path: path ?? '' });
export const restorePending = (id: string) => api<void>('POST', `/api/pending/${seg(id)}/restore`);
export const linkPending = (id: string, localPath: string) =>
  api<{ linked: string; localPath: string }>('POST', `/api/pending/${seg(id)}/link`, { localPath });
