// The wait before the next attempt to reopen the event stream: 1, 2, 4, 8 and 16 seconds, then
// 30 seconds for every later attempt. attempt counts failed attempts since the last success,
// from 0.
export function backoffDelayMs(attempt: number): number {
  if (!Number.isFinite(attempt) || attempt < 0) return 1000;
  if (attempt >= 5) return 30000;
  return 1000 * 2 ** Math.floor(attempt);
}
