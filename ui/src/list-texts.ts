// The texts of the list sections, the calls sections, the services page and the issue page that
// are made from numbers and names: plurals, "+{n} more", card lines and arrow titles.
import type { CallSystem } from "./sections";
import { count, duration, percent, plural } from "./format";

// The first `shown` items joined by commas, then "+{n} more" for the rest.
export function firstAndMore(items: string[], shown: number): string {
  const head = items.slice(0, shown).join(", ");
  return items.length > shown ? `${head} +${count(items.length - shown)} more` : head;
}

// An error's title reads "{type}: {message}"; the type is shown in bold.
export function errorTitleParts(title: string): [string, string] {
  const at = title.indexOf(": ");
  return at < 0 ? [title, ""] : [title.slice(0, at), title.slice(at + 2)];
}

export function issueSummaryLine(events: number, requests: number, firstSeen: string, lastSeen: string): string {
  return `${plural(events, "event", "events")} · in ${count(requests)} stored ${requests === 1 ? "request" : "requests"}` +
    ` · first seen ${firstSeen} · last seen ${lastSeen}`;
}

// The "{Many}" of a call system: its plural noun with the first letter in upper case.
export const capitalised = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);

export const callsEmptyTitle = (system: CallSystem, query: boolean) =>
  query ? `No ${system.many} match` : `No ${system.many} yet`;
export const callsEmptyText = (system: CallSystem, query: boolean) =>
  query ? "Try a broader search, or another filter." : `${capitalised(system.many)} your app makes show up here.`;

export const inRequests = (traces: number) => `in ${plural(traces, "request", "requests")}`;
export const perCallText = (p95: number | null) => `p95 ${duration(p95)} a call`;
export const upToText = (most: number | null) => `up to ${count(most ?? 0)} in one`;
export const hitRate = (hits: number | null, misses: number | null) =>
  hits === null || misses === null ? "—" : percent(hits, hits + misses);
export const hitsOfText = (hits: number, gets: number) => `${count(hits)} of ${plural(gets, "get", "gets")}`;
export const showWithText = (traces: number, one: string) =>
  `Show ${plural(traces, "request", "requests")} with this ${one}`;
export const latestText = (one: string) => `Latest ${one} →`;

// The calls that repeat within one request: "Repeated" from 3 up.
export const REPEATED_FROM = 3;

const failedPart = (errors: number) => (errors > 0 ? ` · ${count(errors)} failed` : "");

// An arrow from an app to a system it calls.
export function edgeTitle(e: { service: string; role: string | null; calls: number; traces: number; total: number; errors: number }): string {
  const who = e.role ? `${e.service} ${e.role}` : e.service;
  return `${who}: ${plural(e.calls, "call", "calls")} in ${plural(e.traces, "trace", "traces")}, ${duration(e.total)}` +
    `${failedPart(e.errors)}. Click for the traces.`;
}

// An arrow from one app to another: the requests the callee served for the caller.
export function linkTitle(l: { service: string; to_service: string; traces: number; total: number; errors: number }): string {
  return `${l.service} → ${l.to_service}: ${count(l.traces)} served, ${duration(l.total)}${failedPart(l.errors)}. Click for them.`;
}
