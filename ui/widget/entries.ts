// The widget's model, without the DOM: request entries read from the application's responses
// (Server-Timing, Quillbrook-Id, Quillbrook-Name), the tab's stored list, the badge's texts, and
// the panel's size rules.

export interface Entry {
  id: string; // the trace id, "" when the response named none
  name: string;
  method: string;
  url: string;
  status: number;
  total: number | null; // ms
  db: number | null; // ms
  queries: number | null;
  issues: number | "pending" | null;
  kinds: string[];
  at: number; // ms since the epoch
  page?: boolean; // a page request (the first one, or a boosted navigation)
  trigger?: string; // htmx: what was clicked, and where the answer went
  target?: string;
}

export interface Metric {
  name: string;
  dur?: number;
  desc?: string;
}

// Server-Timing: "db;dur=12.5;desc=4, total;dur=40". Malformed parts are skipped, never thrown.
export function parseServerTiming(header: string | null | undefined): Metric[] {
  if (!header) return [];
  const metrics: Metric[] = [];
  // Split at commas and semicolons outside quoted strings.
  const parts: string[][] = [[]];
  let token = "";
  let quoted = false;
  for (let i = 0; i < header.length && header.length < 65536; i++) {
    const c = header[i];
    if (quoted) {
      if (c === "\\" && i + 1 < header.length) token += header[++i];
      else if (c === '"') quoted = false;
      else token += c;
    } else if (c === '"') quoted = true;
    else if (c === ";" || c === ",") {
      parts[parts.length - 1].push(token.trim());
      token = "";
      if (c === ",") parts.push([]);
    } else token += c;
  }
  parts[parts.length - 1].push(token.trim());
  for (const [name, ...params] of parts) {
    if (!name || !/^[!#$%&'*+.^_`|~0-9A-Za-z-]+$/.test(name)) continue;
    const m: Metric = { name: name.toLowerCase() };
    for (const p of params) {
      const eq = p.indexOf("=");
      const key = (eq < 0 ? p : p.slice(0, eq)).trim().toLowerCase();
      const value = eq < 0 ? "" : p.slice(eq + 1).trim();
      if (key === "dur" && m.dur === undefined) {
        const n = Number(value);
        if (value !== "" && Number.isFinite(n) && n >= 0) m.dur = n;
      } else if (key === "desc" && m.desc === undefined) m.desc = value;
    }
    metrics.push(m);
  }
  return metrics;
}

const TRACE_ID = /^[0-9A-HJKMNP-TV-Z]{26}$/;

export type HeaderReader = (name: string) => string | null;

const safeDecode = (text: string) => {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
};

export function pathOf(url: string): string {
  try {
    const u = new URL(url, typeof location === "undefined" ? "http://localhost/" : location.href);
    return u.pathname + u.search;
  } catch {
    return url;
  }
}

const count = (text: string | undefined) => {
  if (text === undefined || text === "" || !/^\d+$/.test(text)) return null;
  return Number(text);
};

// A response as a request entry; null unless its Server-Timing has a db metric.
export function entryFrom(method: string, url: string, status: number, header: HeaderReader, at: number): Entry | null {
  const metrics = parseServerTiming(header("Server-Timing"));
  const db = metrics.find((m) => m.name === "db");
  if (!db) return null;
  const total = metrics.find((m) => m.name === "total");
  const issues = metrics.find((m) => m.name === "quillbrook-issues")?.desc;
  const id = (header("Quillbrook-Id") ?? "").trim();
  const name = header("Quillbrook-Name");
  return {
    id: TRACE_ID.test(id) ? id : "", name: name ? safeDecode(name) : `${method} ${pathOf(url)}`,
    method, url, status, total: total?.dur ?? null, db: db.dur ?? null, queries: count(db.desc),
    issues: issues === "pending" ? "pending" : count(issues), kinds: [], at,
  };
}

// The page request from the script tag's data attributes.
export function pageEntry(data: Record<string, string | undefined>, url: string, at: number): Entry {
  const num = (v: string | undefined) => (v !== undefined && v !== "" && Number.isFinite(Number(v)) ? Number(v) : null);
  const id = data.quillbrookId ?? "";
  const method = (data.quillbrookMethod || "GET").toUpperCase();
  return {
    id: TRACE_ID.test(id) ? id : "", name: data.quillbrookName || `${method} ${pathOf(url)}`, method, url,
    status: num(data.quillbrookStatus) ?? 200, total: num(data.quillbrookTotal), db: num(data.quillbrookDb),
    queries: num(data.quillbrookQueries), issues: data.quillbrookIssues === "pending" ? "pending" : num(data.quillbrookIssues),
    kinds: [], at, page: true,
  };
}

// One line of a request: "GET /orders · 200 · 45 ms · 4 queries".
export function timeText(ms: number | null): string {
  if (ms === null) return "";
  return ms >= 1000 ? `${(ms / 1000).toFixed(2)} s` : `${ms < 10 ? ms.toFixed(1) : Math.round(ms)} ms`;
}
export const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;
export const issuesText = (e: Entry) =>
  e.issues === "pending" ? "issues pending" : e.issues === null ? "" : e.issues === 0 ? "no issues" : plural(e.issues, "issue", "issues");

export function summary(e: Entry): string {
  return [e.name, e.status ? String(e.status) : "", timeText(e.total), e.queries === null ? "" : plural(e.queries, "query", "queries"), issuesText(e)]
    .filter(Boolean).join(", ");
}

export const failedEntry = (e: Entry) => e.status >= 500;
export const hasIssues = (e: Entry) => typeof e.issues === "number" && e.issues > 0;

// The page's verdict for the badge's outline.
export function verdict(entries: Entry[]): "error" | "warning" | "" {
  if (entries.some(failedEntry)) return "error";
  if (entries.some(hasIssues)) return "warning";
  return "";
}

// "quillbrook: {latest}. {n} requests on this page, {f} failed. Served by {runtime}"
export function badgeLabel(entries: Entry[], runtime: string): string {
  const latest = entries[entries.length - 1];
  const parts = [latest ? summary(latest) : "no requests yet"];
  if (entries.length > 1) {
    const failed = entries.filter(failedEntry).length;
    parts.push(`${plural(entries.length, "request", "requests")} on this page${failed ? `, ${failed} failed` : ""}`);
  }
  if (runtime) parts.push(`Served by ${runtime}`);
  return `quillbrook: ${parts.join(". ")}`;
}

export const statusTone = (s: number) => (s >= 500 ? "error" : s >= 400 ? "warning" : s >= 300 ? "muted" : "");
export const timeTone = (ms: number | null) => (ms === null ? "" : ms >= 1000 ? "error" : ms >= 300 ? "warning" : "");

// An htmx trigger's name: its aria-label or its text, at most 40 characters.
export function triggerName(el: Element | null | undefined): string {
  if (!el) return "";
  const text = (el.getAttribute("aria-label") || el.textContent || "").replace(/\s+/g, " ").trim();
  return text.length > 40 ? `${text.slice(0, 39)}…` : text;
}

// The tab's stored list: entries with a trace id and their page, at most the last 200.
export interface Stored {
  id: string;
  parent: string | null;
  summary: Entry;
}
export const MAX_STORED = 200;

export function addStored(list: Stored[], entry: Entry, parent: string | null): Stored[] {
  if (!entry.id) return list;
  const next = list.filter((s) => s.id !== entry.id);
  next.push({ id: entry.id, parent, summary: entry });
  return next.slice(-MAX_STORED);
}

// The stored entry of `entry` with the summary it has now, where it stands and with the parent it
// was stored with (the page may have changed since). The list as it is when it no longer holds it.
export function refreshStored(list: Stored[], entry: Entry): Stored[] {
  return list.map((s) => (s.id === entry.id ? { ...s, summary: entry } : s));
}

export function readStored(text: string | null): Stored[] {
  try {
    const v = JSON.parse(text ?? "[]");
    if (!Array.isArray(v)) return [];
    return v.filter((s) => s && typeof s.id === "string" && typeof s.summary === "object" && s.summary !== null).slice(-MAX_STORED);
  } catch {
    return [];
  }
}

export interface PanelState {
  open: boolean;
  dock: "right" | "bottom";
  width: number;
  height: number;
}
export const PANEL_WIDTH = 600;
export const PANEL_HEIGHT = 360;

export const clampWidth = (w: number, win: number) => Math.max(360, Math.min(Number.isFinite(w) ? w : PANEL_WIDTH, win - 40));
export const clampHeight = (h: number, win: number) => Math.max(200, Math.min(Number.isFinite(h) ? h : PANEL_HEIGHT, win - 40));

export function readPanel(text: string | null): PanelState {
  const fallback: PanelState = { open: false, dock: "bottom", width: PANEL_WIDTH, height: PANEL_HEIGHT };
  try {
    const v = JSON.parse(text ?? "null");
    if (!v || typeof v !== "object") return fallback;
    return {
      open: v.open === true, dock: v.dock === "right" ? "right" : "bottom",
      width: typeof v.width === "number" ? v.width : PANEL_WIDTH, height: typeof v.height === "number" ? v.height : PANEL_HEIGHT,
    };
  } catch {
    return fallback;
  }
}
