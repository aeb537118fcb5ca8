// The dashboard's entry: takes the login token out of the address, signs in with it, and shows
// the shell (top bar, navigation, the current page) or the signed-out notice.
import './styles.css';

import { render } from 'preact';
import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';

import { ApiError, currentSession, onApiError, signIn, signOut } from './lib/api';
import type { WhoAmI } from './lib/api';
import { takeBootstrapToken } from './lib/bootstrap';
import { Link, usePath } from './nav';
import { matchRoute, routes } from './routes';
import type { PageProps } from './routes';
import { SessionContext } from './session';

type View =
  | { kind: 'loading' }
  | { kind: 'signed-in'; who: WhoAmI }
  | { kind: 'signed-out'; reason: 'logout' | 'no-session' | 'expired' | 'sign-in-failed'; detail?: string };

function SignedOut({ reason, detail }: { reason: string; detail?: string | undefined }) {
  const heading = reason === 'logout' ? 'You are signed out' : 'Not signed in';
  return (
    <main class="notice" role="status">
      <h1>{heading}</h1>
      {reason === 'expired' && <p>Your session has ended.</p>}
      {reason === 'sign-in-failed' && <p class="error">Signing in failed: {detail}</p>}
      <p>
        To open the dashboard again, run <code>torvelin web open</code> on this computer, or{' '}
        <code>torvelin web issue-token</code> and open the address it prints. Each address works once.
      </p>
    </main>
  );
}

function PageView({ path }: { path: string }) {
  const match = matchRoute(path);
  const [page, setPage] = useState<{ pattern: string; C: ComponentType<PageProps> } | null>(null);
  const [loadError, setLoadError] = useState('');
  useEffect(() => {
    document.title = match ? `${match.route.title} · Torvelin` : 'Not found · Torvelin';
    if (!match) return;
    let live = true;
    setLoadError('');
    match.route
      .load()
      .then((C) => live && setPage({ pattern: match.route.pattern, C }))
      .catch((e: unknown) => live && setLoadError(e instanceof Error ? e.message : String(e)));
    return () => {
      live = false;
    };
  }, [match?.route.pattern]);
  if (!match) {
    return (
      <section class="page">
        <h1>Page not found</h1>
        <p>
          Nothing lives at <code>{path}</code>. <Link href="/">Back to the overview</Link>
        </p>
      </section>
    );
  }
  if (loadError) return <p class="error">This page could not be loaded: {loadError}</p>;
  if (!page || page.pattern !== match.route.pattern) return <p class="muted">Loading…</p>;
  return <page.C params={match.params} />;
}

function Shell({ who, onSignOut }: { who: WhoAmI; onSignOut: () => void }) {
  const path = usePath();
  const [error, setError] = useState('');
  useEffect(() => onApiError((e: ApiError) => setError(e.message)), []);
  useEffect(() => setError(''), [path]);
  const current = matchRoute(path)?.route.pattern ?? '';
  return (
    <SessionContext.Provider value={who}>
      <header class="topbar">
        <Link href="/">
          <span class="brand">Torvelin</span>
        </Link>
        <span class="spacer" />
        <span class="user">{who.user}</span>
        <button type="button" onClick={onSignOut}>
          Sign out
        </button>
      </header>
      <div class="body">
        <nav class="sidebar" aria-label="Pages">
          <ul>
            {routes
              .filter((r) => r.nav)
              .map((r) => (
                <li key={r.pattern}>
                  <Link href={r.pattern} current={current === r.pattern}>
                    {r.nav}
                  </Link>
                </li>
              ))}
          </ul>
        </nav>
        <main class="content">
          {error && (
            <p class="error" role="alert">
              {error}
            </p>
          )}
          <PageView path={path} />
        </main>
      </div>
    </SessionContext.Provider>
  );
}

function App() {
  const [view, setView] = useState<View>({ kind: 'loading' });
  useEffect(() => {
    const token = takeBootstrapToken();
    void (async () => {
      let failed = '';
      if (token) {
        try {
          await signIn(token);
        } catch (e) {
          failed = e instanceof Error ? e.message : String(e);
        }
      }
      try {
        const who = await currentSession();
        if (who) setView({ kind: 'signed-in', who });
        else if (failed) setView({ kind: 'signed-out', reason: 'sign-in-failed', detail: failed });
        else setView({ kind: 'signed-out', reason: 'no-session' });
      } catch (e) {
        setView({ kind: 'signed-out', reason: 'sign-in-failed', detail: e instanceof Error ? e.message : String(e) });
      }
    })();
  }, []);
  useEffect(
    () =>
      onApiError((e) => {
        if (e.status === 401) setView({ kind: 'signed-out', reason: 'expired' });
      }),
    [],
  );
  switch (view.kind) {
    case 'loading':
      return <p class="muted">Loading…</p>;
    case 'signed-out':
      return <SignedOut reason={view.reason} detail={view.detail} />;
    case 'signed-in':
      return (
        <Shell
          who={view.who}
          onSignOut={() => {
            signOut()
              .catch(() => undefined)
              .finally(() => setView({ kind: 'signed-out', reason: 'logout' }));
          }}
        />
      );
  }
}

render(<App />, document.getElementById('app') as HTMLElement);
