// The login token the `web` commands put in the address (?bootstrap=...): taken once, removed
// from the address bar and from the history entry before anything else runs.

export const BOOTSTRAP_PARAM = 'bootstrap';

// The token in href, and the same address without it (other query values and the fragment
// kept). token is '' when there is none.
export function splitBootstrap(href: string): { token: string; cleaned: string } {
  const url = new URL(href);
  const token = url.searchParams.get(BOOTSTRAP_PARAM) ?? '';
  if (!url.searchParams.has(BOOTSTRAP_PARAM)) return { token: '', cleaned: href };
  url.searchParams.delete(BOOTSTRAP_PARAM);
  return { token, cleaned: url.pathname + url.search + url.hash };
}

// Takes the token out of the current address: the current history entry is replaced, so neither
// the address bar nor Back shows it.
export function takeBootstrapToken(): string {
  const { token, cleaned } = splitBootstrap(window.location.href);
  if (cleaned !== window.location.href) window.history.replaceState(window.history.state, '', cleaned);
  return token;
}
