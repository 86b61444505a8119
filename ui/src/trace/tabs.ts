// The trace page's tabs: which show for a document, their badges, and which one opens first.
import { count, duration } from "../format";
import { callOf } from "./calls";
import type { SpanRec, TraceDoc } from "./doc";
import { attrStr } from "./doc";

export const TAB_IDS = ["request", "tree", "error", "issues", "sql", "cache", "http", "logs"] as const;
export type TabId = (typeof TAB_IDS)[number];
export const isTabId = (v: unknown): v is TabId => (TAB_IDS as readonly unknown[]).includes(v);

export interface TabInfo {
  id: TabId;
  label: string;
  badge: string;
}

// The system a calls tab shows.
export const TAB_SYSTEMS: Partial<Record<TabId, string>> = { sql: "sql", cache: "cache", http: "http" };

export const spansOfSystem = (doc: TraceDoc, system: string): SpanRec[] =>
  doc.spans.filter((s) => callOf(s)?.system === system);

// How the work ended: the HTTP status, the task state, or "failed".
export function outcome(doc: TraceDoc): string {
  const status = doc.attrs["http.status_code"];
  if (typeof status === "number" || (typeof status === "string" && status !== "")) return String(status);
  const state = attrStr(doc.attrs, "task.state");
  if (state) return state.toLowerCase();
  return doc.status === "error" ? "failed" : "";
}

export const failed = (doc: TraceDoc) => {
  const status = Number(doc.attrs["http.status_code"]);
  return doc.status === "error" || status >= 500 || attrStr(doc.attrs, "task.state").toUpperCase() === "FAILURE";
};

export function traceTabs(doc: TraceDoc): TabInfo[] {
  const tabs: TabInfo[] = [];
  const requestLabel = doc.kind === "task" ? "Task" : doc.kind === "command" ? "Command" : "Request";
  tabs.push({ id: "request", label: requestLabel, badge: [outcome(doc), duration(doc.duration)].filter(Boolean).join(" · ") });
  tabs.push({ id: "tree", label: "Call tree", badge: "" });
  if (doc.errors.length) tabs.push({ id: "error", label: "Error", badge: count(doc.errors.length) });
  const issues = doc.issues.filter((i) => i.kind !== "error").length;
  if (issues) tabs.push({ id: "issues", label: "Issues", badge: count(issues) });
  const labels: [TabId, string][] = [["sql", "Database"], ["cache", "Cache"], ["http", "HTTP calls"]];
  for (const [id, label] of labels) {
    const spans = spansOfSystem(doc, TAB_SYSTEMS[id] as string);
    if (!spans.length) continue;
    const total = spans.reduce((t, s) => t + s.duration, 0);
    tabs.push({ id, label, badge: `${count(spans.length)} · ${duration(total)}` });
  }
  tabs.push({ id: "logs", label: "Logs", badge: count(doc.logs.length) });
  return tabs;
}

// The tab that opens first: the fragment's when shown, else Error for a failure with error
// records, else the caller's preference when shown, else the call tree.
export function firstTab(tabs: TabInfo[], fragment: string | undefined, preferred?: string): TabId {
  const shown = (t: string | undefined): t is TabId => !!t && tabs.some((x) => x.id === t);
  if (shown(fragment)) return fragment;
  if (shown("error")) return "error";
  if (shown(preferred)) return preferred;
  return "tree";
}

// The tab that holds a set of spans: the calls tab of the first one's system, else the tree.
export function tabOfSpans(doc: TraceDoc, tabs: TabInfo[], spanIds: string[]): TabId {
  const span = doc.spans.find((s) => s.id === spanIds[0]);
  const system = span ? callOf(span)?.system : undefined;
  const tab = (Object.keys(TAB_SYSTEMS) as TabId[]).find((t) => TAB_SYSTEMS[t] === system);
  return tab && tabs.some((t) => t.id === tab) ? tab : "tree";
}

// The tab a key moves to from tab `at` of `count` in the tab row: ← and → step and wrap around,
// Home and End go to the ends; -1 for keys that are not the row's own.
export function tabKeyTarget(key: string, at: number, count: number): number {
  if (count <= 0) return -1;
  switch (key) {
    case "ArrowRight": return at < 0 ? 0 : (at + 1) % count;
    case "ArrowLeft": return at < 0 ? count - 1 : (at - 1 + count) % count;
    case "Home": return 0;
    case "End": return count - 1;
    default: return -1;
  }
}
