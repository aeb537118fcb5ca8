// The client of the daemon's live event stream (server-sent events). It reads the stream with
// fetch, so that it, not the browser, decides when to reconnect: after a failure or the end of
// the stream it waits 1, 2, 4, 8, 16 and then 30 seconds between attempts, and a stream that
// opened resets the schedule. A 401 stops it: the session is gone and only a new login helps.

import { backoffDelayMs } from './backoff';

export interface StreamEvent {
  type: string; // the event field, "message" when the frame has none
  data: string; // the data lines joined with "\n"
  id: string;
}

export type StreamState = 'connecting' | 'open' | 'waiting' | 'stopped';

export interface StreamDeps {
  fetch: (url: string, init: RequestInit) => Promise<Response>;
  setTimeout: (fn: () => void, ms: number) => unknown;
  clearTimeout: (handle: unknown) => void;
}

export interface StreamOptions {
  url: string;
  onEvent: (ev: StreamEvent) => void;
  onState?: (state: StreamState, retryInMs?: number) => void;
  deps?: Partial<StreamDeps>;
}

// Splits server-sent-event text into frames. Feed it chunks; it calls emit for every complete
// frame and keeps the unfinished rest.
export class SseParser {
  private buf = '';
  private type = '';
  private data: string[] = [];
  private id = '';
  constructor(private readonly emit: (ev: StreamEvent) => void) {}

  push(chunk: string): void {
    this.buf += chunk;
    for (;;) {
      const m = /\r\n|\r|\n/.exec(this.buf);
      if (!m) return;
      // A lone "\r" at the very end may be the first half of "\r\n": wait for the next chunk.
      if (m[0] === '\r' && m.index === this.buf.length - 1) return;
      const line = this.buf.slice(0, m.index);
      this.buf = this.buf.slice(m.index + m[0].length);
      this.line(line);
    }
  }

  private line(line: string): void {
    if (line === '') {
      if (this.data.length > 0) {
        this.emit({ type: this.type || 'message', data: this.data.join('\n'), id: this.id });
      }
      this.type = '';
      this.data = [];
      return;
    }
    if (line.startsWith(':')) return; // a comment, the server's keep-alive
    const colon = line.indexOf(':');
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? '' : line.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);
    if (field === 'event') this.type = value;
    else if (field === 'data') this.data.push(value);
    else if (field === 'id' && !value.includes('\0')) this.id = value;
  }
}

export class EventStream {
  private readonly deps: StreamDeps;
  private attempt = 0;
  private timer: unknown = null;
  private abort: AbortController | null = null;
  private stopped = false;

  constructor(private readonly opts: StreamOptions) {
    this.deps = {
      fetch: opts.deps?.fetch ?? ((u, i) => fetch(u, i)),
      setTimeout: opts.deps?.setTimeout ?? ((fn, ms) => setTimeout(fn, ms)),
      clearTimeout: opts.deps?.clearTimeout ?? ((h) => clearTimeout(h as number)),
    };
  }

  start(): void {
    this.stopped = false;
    void this.connect();
  }

  stop(): void {
    this.stopped = true;
    if (this.timer !== null) this.deps.clearTimeout(this.timer);
    this.timer = null;
    this.abort?.abort();
    this.abort = null;
    this.opts.onState?.('stopped');
  }

  private async connect(): Promise<void> {
    if (this.stopped) return;
    this.opts.onState?.('connecting');
    const abort = new AbortController();
    this.abort = abort;
    try {
      const res = await this.deps.fetch(this.opts.url, {
        credentials: 'same-origin',
        cache: 'no-store',
        headers: { Accept: 'text/event-stream' },
        signal: abort.signal,
      });
      if (res.status === 401) {
        this.stop();
        return;
      }
      if (!res.ok || !res.body) throw new Error(`HTTP ${res.status}`);
      this.attempt = 0;
      this.opts.onState?.('open');
      const parser = new SseParser(this.opts.onEvent);
      const reader = res.body.getReader();
      const decoder = new TextDecoder();
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        parser.push(decoder.decode(value, { stream: true }));
      }
    } catch {
      // a refused or broken stream: retried below
    }
    if (this.stopped || abort.signal.aborted) return;
    this.retryLater();
  }

  private retryLater(): void {
    const ms = backoffDelayMs(this.attempt);
    this.attempt += 1;
    this.opts.onState?.('waiting', ms);
    this.timer = this.deps.setTimeout(() => {
      this.timer = null;
      void this.connect();
    }, ms);
  }
}
