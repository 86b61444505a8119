// What the trace page reads from spans: the call system of a span (as the agent classifies calls),
// the label that repeats of a call share, and the category of its time.
import type { Attrs, SpanRec, TraceDoc } from "./doc";
import { attrStr } from "./doc";

const FAMILIES: Record<string, string> = {
  sql: "sql", redis: "redis", cache: "cache", mongodb: "datastore", elasticsearch: "datastore",
  cassandra: "datastore", dynamodb: "datastore", memcached: "datastore", db: "datastore", kafka: "messaging",
  rabbitmq: "messaging", sqs: "messaging", messaging: "messaging", grpc: "rpc", rpc: "rpc", "http.client": "http",
};

export interface CallOf {
  system: string;
  family: string;
}

// The span's call system and family, or null when the span is no call to another system.
export function callOf(span: SpanRec): CallOf | null {
  const family = FAMILIES[span.kind];
  if (!family) return null;
  const named = (key: string, fallback: string) =>
    typeof span.attrs[key] === "string" ? (span.attrs[key] as string).toLowerCase() : fallback;
  const system = span.kind === "db" ? named("db.system", "db")
    : span.kind === "rpc" ? named("rpc.system", "rpc")
    : span.kind === "messaging" ? named("messaging.system", "messaging")
    : span.kind === "http.client" ? "http" : span.kind;
  return { system, family };
}

// Ids in paths and keys become "{id}", so repeats of one call share a label.
export function templatizeIds(text: string): string {
  return text
    .replace(/\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b/gi, "{id}")
    .replace(/\b[0-9a-f]{16,}\b/gi, "{id}")
    .replace(/\b\d+\b/g, "{id}");
}

// Method, host and path template of an HTTP call.
export function httpParts(span: SpanRec): { op: string; target: string; template: string } {
  const a = span.attrs;
  const op = (attrStr(a, "http.request.method") || attrStr(a, "http.method") || "GET").toUpperCase();
  const url = typeof a["url.full"] === "string" ? (a["url.full"] as string) : span.name;
  const scheme = url.indexOf("://");
  let rest = scheme < 0 ? url : url.slice(scheme + 3);
  const cut = rest.search(/[?#]/);
  if (cut >= 0) rest = rest.slice(0, cut);
  const slash = rest.indexOf("/");
  const authority = slash < 0 ? rest : rest.slice(0, slash);
  const path = slash < 0 ? "" : rest.slice(slash + 1);
  const hostPort = authority.slice(authority.lastIndexOf("@") + 1);
  const target = typeof a["server.address"] === "string" ? (a["server.address"] as string) : hostPort.split(":")[0];
  return { op, target, template: "/" + templatizeIds(path) };
}

// The text that a span's repeats share: the SQL fingerprint or statement, the call's method, host
// and path, the cache operation and key, or the span's name.
export function spanLabel(span: SpanRec): string {
  const a = span.attrs;
  const first = (...keys: string[]) => {
    for (const k of keys) if (typeof a[k] === "string" && a[k] !== "") return a[k] as string;
    return "";
  };
  switch (span.kind) {
    case "sql":
      return first("db.fingerprint", "db.statement") || span.name;
    case "http.client": {
      const p = httpParts(span);
      return `${p.op} ${p.target}${p.template}`;
    }
    case "cache": {
      const key = first("cache.key");
      const op = (first("cache.op") || span.name).toLowerCase();
      return key ? `${op} ${templatizeIds(key)}` : op;
    }
    case "redis":
      return first("db.statement") || span.name;
    default:
      return span.name;
  }
}

// The statement or URL of one call as it was sent.
export function callStatement(span: SpanRec): string {
  const a = span.attrs;
  for (const k of ["db.statement", "url.full", "http.url", "cache.key", "db.query.text"]) {
    if (typeof a[k] === "string" && a[k] !== "") return a[k] as string;
  }
  return span.name;
}

// The database or cache alias a span names, if any.
export const spanAlias = (a: Attrs) => attrStr(a, "db.alias") || attrStr(a, "cache.alias") || attrStr(a, "redis.alias");

// Categories of time, in the order the bars show them.
export const CATEGORIES = [
  ["framework", "Framework & middleware"], ["view", "View code"], ["code", "Your code"], ["template", "Templates"],
  ["database", "Database"], ["redis", "Redis"], ["cache", "Cache"], ["datastore", "Datastores"],
  ["messaging", "Messaging"], ["external", "External calls"], ["email", "Email"],
] as const;
export type Category = (typeof CATEGORIES)[number][0];
export const CATEGORY_INDEX: Record<Category, number> = Object.fromEntries(CATEGORIES.map(([c], i) => [c, i])) as Record<Category, number>;
export const categoryLabel = (c: Category) => CATEGORIES[CATEGORY_INDEX[c]][1];

export function categoryOf(kind: string): Category {
  switch (FAMILIES[kind]) {
    case "sql": return "database";
    case "redis": return "redis";
    case "cache": return "cache";
    case "datastore": return "datastore";
    case "messaging": return "messaging";
    case "rpc":
    case "http": return "external";
  }
  if (kind === "transaction" || kind.startsWith("db.")) return "database";
  if (kind === "mail" || kind === "email") return "email";
  if (kind === "task.enqueue" || kind.startsWith("messaging.")) return "messaging";
  if (kind.startsWith("template") || kind === "render") return "template";
  if (kind === "view" || kind === "resolver" || kind === "graphql.resolve") return "view";
  if (kind === "middleware" || kind === "request" || kind === "http" || kind === "framework" || kind === "otel") return "framework";
  if (["opensearch", "neo4j", "couchbase", "influxdb"].includes(kind)) return "datastore";
  return "code";
}

// The length of the union of [start, end) intervals, sorted by start.
function unionLength(intervals: [number, number][]): number {
  let total = 0;
  let from = -Infinity;
  let to = -Infinity;
  for (const [s, e] of intervals) {
    if (s > to) {
      if (to > from) total += to - from;
      from = s;
      to = e;
    } else if (e > to) {
      to = e;
    }
  }
  if (to > from) total += to - from;
  return total;
}

// The share of the trace's time spent in calls of each system (overlapping calls count once),
// heaviest first: `time` within the trace's window, which shares of its duration are taken of,
// `whole` also what runs outside it.
export function systemShares(doc: TraceDoc): { system: string; family: string; time: number; whole: number; calls: number }[] {
  const by = new Map<string, { family: string; spans: [number, number][] }>();
  for (const s of doc.spans) {
    const c = callOf(s);
    if (!c) continue;
    let e = by.get(c.system);
    if (!e) by.set(c.system, (e = { family: c.family, spans: [] }));
    e.spans.push([s.start, s.start + s.duration]);
  }
  const from = doc.start;
  const to = doc.start + doc.duration;
  return [...by].map(([system, e]) => {
    e.spans.sort((a, b) => a[0] - b[0]);
    const inside = e.spans.map(([a, b]): [number, number] => [Math.max(a, from), Math.min(b, to)]).filter(([a, b]) => b > a);
    return { system, family: e.family, time: unionLength(inside), whole: unionLength(e.spans), calls: e.spans.length };
  }).sort((a, b) => b.time - a.time || b.whole - a.whole);
}
