// The CSRF half of the login contract: every unsafe request echoes the value of the CSRF cookie
// (readable by script, unlike the session cookie) in the X-CSRF-Token header.

export const CSRF_COOKIE = '__Host-torvelin_csrf';
export const CSRF_HEADER = 'X-CSRF-Token';

const SAFE_METHODS = new Set(['GET', 'HEAD', 'OPTIONS']);

// Whether the server's CSRF guard checks a request of this method.
export function isUnsafeMethod(method: string): boolean {
  return !SAFE_METHODS.has(method.toUpperCase());
}

// The value of the cookie called name in a document.cookie text, or '' when it is not there.
export function cookieValue(cookies: string, name: string): string {
  for (const part of cookies.split(';')) {
    const eq = part.indexOf('=');
    if (eq < 0) continue;
    if (part.slice(0, eq).trim() === name) return part.slice(eq + 1).trim();
  }
  return '';
}

// The headers a request of this method needs on top of its own: the CSRF header for unsafe
// methods when the cookie is there, nothing otherwise.
export function csrfHeaders(method: string, cookies: string): Record<string, string> {
  if (!isUnsafeMethod(method)) return {};
  const token = cookieValue(cookies, CSRF_COOKIE);
  return token ? { [CSRF_HEADER]: token } : {};
}
