// What every view shares: the counts, the search box's values and schema, the apps of the app scope
// and the refresh period and tick. A tiny store with a hook. How fresh the figures are is kept
// apart (freshness.ts), so that reads starting and ending redraw only the refresh control.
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
}

let shared: Shared = {
  counts: null, values: null, schema: null, apps: [], service: storage.service(), refresh: storage.refresh(),
  tick: 0,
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

export const refreshNow = () => setShared({ tick: shared.tick + 1 });
