// The console inside the widget's panel: the tab's requests as the widget sends them, merged with
// their rows from the store, and the panel's three settings in local storage.
import type { TraceRow } from "../types";

// An entry of the widget's `quillbrook:tab` list.
export interface TabEntry {
  id: string;
  parent: string | null;
  summary: {
    name?: string; method?: string; status?: number; total?: number | null; queries?: number | null;
    issues?: number | "pending" | null; kinds?: string[]; page?: boolean; at?: number;
  };
}

export interface TabMessage {
  entries: TabEntry[];
  current: string | null;
  runtime: string;
}

// One request row: from the store when it holds the trace, else from the widget's summary.
export interface RequestRow {
  id: string;
  parent: string | null;
  page: boolean;
  name: string;
  method: string | null;
  kind: string;
  status: number | null;
  duration: number | null; // µs
  queries: number | null;
  issues: number | "pending" | null;
  kinds: string[];
  stored: boolean;
}

const isText = (v: unknown): v is string => typeof v === "string";
const isNum = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

// The widget's message, read leniently.
export function readTab(data: unknown): TabMessage | null {
  if (!data || typeof data !== "object") return null;
  const d = data as Record<string, unknown>;
  if (!Array.isArray(d.entries)) return null;
  const entries: TabEntry[] = [];
  for (const e of d.entries.slice(-500)) {
    if (!e || typeof e !== "object" || !isText((e as TabEntry).id)) continue;
    const s = (e as TabEntry).summary;
    entries.push({ id: (e as TabEntry).id, parent: isText((e as TabEntry).parent) ? (e as TabEntry).parent : null,
                   summary: s && typeof s === "object" ? s : {} });
  }
  return { entries, current: isText(d.current) ? d.current : null, runtime: isText(d.runtime) ? d.runtime : "" };
}

export function requestRows(entries: TabEntry[], rows: Map<string, TraceRow>): RequestRow[] {
  return entries.map((e) => {
    const s = e.summary;
    const page = e.parent === null;
    const row = rows.get(e.id);
    if (row) {
      return {
        id: e.id, parent: e.parent, page, name: row.path && row.method ? `${row.method} ${row.path}` : row.name,
        method: row.method, kind: row.kind, status: row.http_status, duration: row.duration, queries: row.queries,
        issues: row.issues, kinds: row.issue_kinds ?? [], stored: true,
      };
    }
    return {
      id: e.id, parent: e.parent, page, name: isText(s.name) ? s.name : e.id, method: isText(s.method) ? s.method : null,
      kind: "http", status: isNum(s.status) ? s.status : null, duration: isNum(s.total) ? s.total * 1000 : null,
      queries: isNum(s.queries) ? s.queries : null, issues: s.issues === "pending" ? "pending" : isNum(s.issues) ? s.issues : null,
      kinds: Array.isArray(s.kinds) ? s.kinds.filter(isText) : [], stored: false,
    };
  });
}

// "This page + 3 requests" (or "· no AJAX requests yet"); "This tab · 12 requests".
export function listTitle(scope: "page" | "tab", rows: RequestRow[]): string {
  if (scope === "tab") return `This tab · ${rows.length} ${rows.length === 1 ? "request" : "requests"}`;
  const others = rows.length - 1;
  if (others <= 0) return "This page · no AJAX requests yet";
  return `This page + ${others} ${others === 1 ? "request" : "requests"}`;
}

// The rows a scope lists: the current page and its requests, or every page and request in tab
// order, each page followed by its own requests.
export function scopeRows(all: RequestRow[], scope: "page" | "tab", current: string | null): RequestRow[] {
  if (scope === "page") {
    const page = all.find((r) => r.id === current);
    return page ? [page, ...all.filter((r) => r.parent === current)] : [];
  }
  const out: RequestRow[] = [];
  const placed = new Set<string>();
  for (const p of all.filter((r) => r.page)) {
    out.push(p);
    placed.add(p.id);
    for (const r of all) if (r.parent === p.id && !placed.has(r.id)) (out.push(r), placed.add(r.id));
  }
  for (const r of all) if (!placed.has(r.id)) out.push(r);
  return out;
}

// The request the panel shows: the route's trace, else the current page, else the first page.
export function selectedRequest(routeId: string | null, current: string | null, rows: RequestRow[]): string | null {
  if (routeId) return routeId;
  if (current && rows.some((r) => r.id === current)) return current;
  return rows.find((r) => r.page)?.id ?? rows[0]?.id ?? null;
}

const get = (key: string) => {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
};
const set = (key: string, value: string) => {
  try {
    localStorage.setItem(key, value);
  } catch {
    /* this page only */
  }
};

export const PANEL_TABS = ["request", "tree", "issues", "sql", "cache", "http", "logs", "error"];
export const LIST_MIN = 13.75 * 16;
export const LIST_DEFAULT = 22.5 * 16;

export const panelStorage = {
  tab: () => {
    const v = get("quillbrook:panel-tab");
    return v && PANEL_TABS.includes(v) ? v : undefined;
  },
  setTab: (t: string) => set("quillbrook:panel-tab", t),
  follow: () => get("quillbrook:follow") !== "0",
  setFollow: (on: boolean) => set("quillbrook:follow", on ? "1" : "0"),
  listWidth: () => {
    const v = Number(get("quillbrook:list-width") ?? "x");
    return Number.isFinite(v) && v >= LIST_MIN ? v : LIST_DEFAULT;
  },
  setListWidth: (px: number) => set("quillbrook:list-width", String(Math.round(px))),
};
