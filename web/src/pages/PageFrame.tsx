import type { ComponentChildren } from 'preact';

// The frame of every page: its heading, then its content.
export function PageFrame({ title, children }: { title: string; children?: ComponentChildren }) {
  return (
    <section class="page">
      <h1>{title}</h1>
      {children}
    </section>
  );
}

// What a page whose API has not reached this daemon yet shows in its place.
export function NotYet({ what }: { what: string }) {
  return <p class="muted">This daemon does not offer {what} yet.</p>;
}
