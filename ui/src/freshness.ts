// How fresh the figures on screen are. Every read of the page that refreshes (the counts, each view's
// live reads) keeps a mark: when its current request started, when one last succeeded, and why the
// last one failed. The refresh control tells from them the time of the oldest figures shown, that
// a slow read is still under way, or that a refresh failed. The marks have their own listeners:
// a read starting or ending redraws the refresh control, not the views.
import { useEffect, useState } from "preact/hooks";

export interface ReadMark {
  timed: boolean; // whether its figures count for "Updated …" (reads that refresh), or only its failures
  started: number | null; // when the request under way started
  ok: number | null; // when the request that last succeeded started: its figures are as of then
  failure: string | null; // why the last request failed, until one succeeds
}

export interface Freshness {
  updated: number | null; // when the read of the oldest figures shown began; null before any arrived
  updating: boolean; // a read has been under way for SLOW_READ ms or more
  failure: string | null; // the first failing read's message
}

// A read that takes longer than this is shown as under way: every refresh period is at least as long.
export const SLOW_READ = 2000;

export function freshness(marks: Iterable<ReadMark>, now: number): Freshness {
  let updated: number | null = null;
  let updating = false;
  let failure: string | null = null;
  for (const m of marks) {
    failure ??= m.failure;
    if (!m.timed) continue;
    if (m.ok !== null) updated = updated === null ? m.ok : Math.min(updated, m.ok);
    if (m.started !== null && now - m.started >= SLOW_READ) updating = true;
  }
  return { updated, updating, failure };
}

const marks = new Map<string, ReadMark>();
const listeners = new Set<() => void>();
const changed = () => {
  for (const l of listeners) l();
};

let serial = 0;
export const newReadId = (name: string) => `${name}#${++serial}`;

const mark = (id: string, timed: boolean) => {
  let m = marks.get(id);
  if (!m) marks.set(id, (m = { timed, started: null, ok: null, failure: null }));
  return m;
};

// Returns when it started, which dates its figures once it succeeds.
export function readStarted(id: string, timed: boolean, now = Date.now()): number {
  mark(id, timed).started = now;
  changed();
  return now;
}
// A request that ended without an answer to show (aborted for a newer one).
export function readDropped(id: string) {
  const m = marks.get(id);
  if (m && m.started !== null) {
    m.started = null;
    changed();
  }
}
// A read that began at `began` answered: a store that took 30 s to answer gave figures 30 s old.
export function readSucceeded(id: string, timed: boolean, began: number) {
  Object.assign(mark(id, timed), { started: null, ok: began, failure: null });
  changed();
}
export function readFailed(id: string, timed: boolean, message: string) {
  Object.assign(mark(id, timed), { started: null, failure: message });
  changed();
}
// The read's view is gone: its figures and failures no longer show.
export function readGone(id: string) {
  if (marks.delete(id)) changed();
}

export const currentFreshness = (now = Date.now()) => freshness(marks.values(), now);

// The freshness as of `now`, recomputed whenever a read starts or ends.
export function useFreshness(now: number): Freshness {
  const [, rerender] = useState(0);
  useEffect(() => {
    const l = () => rerender((n) => n + 1);
    listeners.add(l);
    return () => void listeners.delete(l);
  }, []);
  return currentFreshness(now);
}
