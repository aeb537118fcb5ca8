// The one client of the daemon's API. Every request is same-origin with the session cookies;
// unsafe methods carry the CSRF header. A failed request becomes an ApiError whose message is the
// server's own text: the `error` of a JSON error body, or the plain-text refusal of the guards.

import { csrfHeaders } from './csrf';

// The body of every error answer of the JSON API.
export interface ErrorBody {
  error: string;
  code: string;
}

// The answer of the login endpoints.
export interface WhoAmI {
  user: string;
  daemon: { version: string };
  mode: string;
}

export class ApiError extends Error {
  readonly status: number;
  readonly code: string;
  constructor(status: number, message: string, code = '') {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.code = code;
  }
}

// The text an error answer shows: the ErrorBody's message, else the first line of a plain-text
// body, else the status.
export function errorText(status: number, contentType: string, body: string): { message: string; code: string } {
  if (contentType.startsWith('application/json')) {
    try {
      const v = JSON.parse(body) as Partial<ErrorBody>;
      if (typeof v.error === 'string' && v.error !== '') {
        return { message: v.error, code: typeof v.code === 'string' ? v.code : '' };
      }
    } catch {
      // fall through to the plain text
    }
  }
  const line = body.split('\n')[0]?.trim() ?? '';
  return { message: line || `HTTP ${status}`, code: '' };
}

type Listener = (err: ApiError) => void;
const listeners = new Set<Listener>();

// Called with every failed request, so the shell can show its text and notice a lost session.
export function onApiError(fn: Listener): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

export async function api<T>(method: string, path: string, body?: unknown): Promise<T> {
  const headers: Record<string, string> = { Accept: 'application/json', ...csrfHeaders(method, document.cookie) };
  const init: RequestInit = { method, headers, credentials: 'same-origin', cache: 'no-store' };
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let res: Response;
  try {
    res = await fetch(path, init);
  } catch (e) {
    const err = new ApiError(0, `the daemon did not answer: ${e instanceof Error ? e.message : String(e)}`);
    listeners.forEach((fn) => fn(err));
    throw err;
  }
  if (res.status === 204) return undefined as T;
  const text = await res.text();
  if (!res.ok) {
    const { message, code } = errorText(res.status, res.headers.get('Content-Type') ?? '', text);
    const err = new ApiError(res.status, message, code);
    listeners.forEach((fn) => fn(err));
    throw err;
  }
  return (text === '' ? undefined : JSON.parse(text)) as T;
}

// The login contract: trade the one-time token for the session cookies.
export function signIn(token: string): Promise<WhoAmI> {
  return api<WhoAmI>('POST', '/api/auth/bootstrap', { token });
}

// The current user, or null when there is no valid session.
export async function currentSession(): Promise<WhoAmI | null> {
  const res = await fetch('/api/auth/session', { credentials: 'same-origin', cache: 'no-store' });
  if (res.status === 401) return null;
  if (!res.ok) {
    const { message, code } = errorText(res.status, res.headers.get('Content-Type') ?? '', await res.text());
    throw new ApiError(res.status, message, code);
  }
  return (await res.json()) as WhoAmI;
}

export function signOut(): Promise<void> {
  return api<void>('POST', '/api/auth/logout');
}
