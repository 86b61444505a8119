// What every view shares: the counts, the search box's values and schema, the apps of the app scope,
// the refresh period and the refresh control's state. A tiny store with a hook.
import { useEffect, useState } from "preact/hooks";
import { storage } from "./storage";
import type { Counts, Schema, Values } from "./types";

export interface Shared {
  counts: Counts | null;
  values: Values | null;
  schema: Schema | null;
  apps: string[];
  service: string; // the app scope
  refresh: number; // period in ms, 0 for off
  tick: number; // raised by every refresh tick and by "Refresh now"
  updated: number | null; // when data last arrived (ms)
  failure: string | null; // why the last refresh failed: the first read that fails now
  failures: Record<string, string>; // by read: counts, or a view's API path
}

let shared: Shared = {
  counts: null, values: null, schema: null, apps: [], service: storage.service(), refresh: storage.refresh(),
  tick: 0, updated: null, failure: null, failures: {},
};
const listeners = new Set<() => void>();

export const getShared = () => shared;
export function setShared(patch: Partial<Shared>) {
  shared = { ...shared, ...patch };
  for (const l of listeners) l();
}

export function useShared(): Shared {
  const [, rerender] = useState(0);
  useEffect(() => {
    const l = () => rerender((n) => n + 1);
    listeners.add(l);
    return () => void listeners.delete(l);
  }, []);
  return shared;
}

function setFailure(source: string, message: string | null, patch: Partial<Shared> = {}) {
  const failures = { ...shared.failures };
  if (message === null) delete failures[source];
  else failures[source] = message;
  setShared({ ...patch, failures, failure: Object.values(failures)[0] ?? null });
}

// A read that succeeds clears only its own failure: a failing view stays reported while the
// counts still arrive.
export const reportLoaded = (source: string) => {
  if (source in shared.failures || shared.updated === null || Date.now() - shared.updated > 500) {
    setFailure(source, null, { updated: Date.now() });
  }
};
export const reportFailure = (source: string, message: string) => {
  if (shared.failures[source] !== message) setFailure(source, message);
};
export const forgetFailure = (source: string) => {
  if (source in shared.failures) setFailure(source, null);
};
export const refreshNow = () => setShared({ tick: shared.tick + 1 });
