// The two reads of a grouped section's overview view and what each takes of its search. The list
// (/api/{section}) knows the section page's keys; the overview block reads /api/traces/overview,
// which knows the traces page's. The section's own buttons add filters of its page and the cards
// add filters of the traces page (has:error, duration>…ms), so neither read may be sent the whole
// search: each gets what it knows, and the rest is translated or applied to the rows already read.
import { namesFilter, tokenize, type Token } from "./query";
import type { GroupedId } from "./sections";
import type { GroupRow, Overview, OverviewGroup, Summary } from "./types";

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const text = (v: unknown) => (typeof v === "string" ? v : v == null ? "" : String(v));

interface Routing {
  // Keys of the section's page that the traces page knows by another name, with the same values.
  renamed: Record<string, string>;
  // Keys of the section's page that tell whole groups apart but that the traces page lacks (or has
  // with another meaning): they become the list of the groups that the section's page lists for
  // them, as the traces page's key `as`.
  groups?: { keys: string[]; as: string };
  // Keys that vary within one group and that no traces search can take: with one of them the
  // overview's figures are those of the list's rows.
  rowsOnly: string[];
  // The group's name as the traces page's `as` key reads it.
  name: (r: GroupRow) => string;
  calls: (r: GroupRow) => number;
  errors: (r: GroupRow) => number;
}

const ROUTING: Record<GroupedId, Routing> = {
  endpoints: { renamed: {}, rowsOnly: [], name: (r) => `${text(r.method)} ${text(r.route)}`,
    calls: (r) => num(r.calls), errors: (r) => num(r.errors) },
  graphql: { renamed: {}, groups: { keys: ["type"], as: "operation" }, rowsOnly: [], name: (r) => text(r.operation),
    calls: (r) => num(r.calls), errors: (r) => num(r.errors) },
  // The tasks page's system is the task system, as on the traces page.
  tasks: { renamed: {}, rowsOnly: [], name: (r) => text(r.task),
    calls: (r) => num(r.runs), errors: (r) => num(r.failures) + num(r.retries) },
  websockets: { renamed: { consumer: "view" }, rowsOnly: ["event"], name: (r) => text(r.consumer),
    calls: (r) => num(r.connections) + num(r.received) + num(r.disconnects) + num(r.delivered), errors: (r) => num(r.errors) },
  jobs: { renamed: { job: "name" }, groups: { keys: ["source"], as: "name" }, rowsOnly: [], name: (r) => text(r.job),
    calls: (r) => num(r.runs), errors: (r) => num(r.failures) },
  // The traces page's system is a task's: an RPC system goes by the methods that have it.
  rpc: { renamed: { rpc: "name" }, groups: { keys: ["system"], as: "name" }, rowsOnly: [], name: (r) => text(r.rpc),
    calls: (r) => num(r.calls), errors: (r) => num(r.failures) },
};

// The keys that the routing of each section names, for checking it against the search schema.
export const routedKeys = (id: GroupedId) => {
  const r = ROUTING[id];
  return { renamed: r.renamed, groups: r.groups?.keys ?? [], rowsOnly: r.rowsOnly };
};

// Microseconds of a duration filter's value as the search language reads it (ms by default).
export function durationValue(value: string): number | null {
  const m = /^(\d+(?:\.\d+)?)(ms|s|us|µs)?$/.exec(value);
  if (!m) return null;
  return Number(m[1]) * (m[2] === "s" ? 1e6 : m[2] === "us" || m[2] === "µs" ? 1 : 1e3);
}

const COMPARE: Record<string, (a: number, b: number) => boolean> = {
  ">": (a, b) => a > b, ">=": (a, b) => a >= b, "<": (a, b) => a < b, "<=": (a, b) => a <= b,
};

// A filter of the traces page as a test of one group's row, for the filters that the cards add:
// has:error keeps the groups with errors, has:issues those with issues, and a duration bound the
// groups whose figures show a call within it for certain (the median, the p95 or the mean past
// the bound: a group with one slow call among many fast ones is not seen). Null for any other
// token, which goes to the list's read as typed.
function rowTest(r: Routing, t: Token): ((row: GroupRow) => boolean) | null {
  if (t.key === "has" && t.op === ":") {
    if (t.value === "error") return (row) => r.errors(row) > 0;
    if (t.value === "issues") return (row) => num(row.with_issues) > 0;
    return null;
  }
  if (t.key !== "duration" || !COMPARE[t.op]) return null;
  const bound = durationValue(t.value);
  if (bound === null) return null;
  const holds = COMPARE[t.op];
  const typical = t.op.startsWith(">") ? "p95" : "p50";
  return (row) => {
    const n = r.calls(row);
    return holds(num(row[typical]), bound) || (n > 0 && holds(num(row.total) / n, bound));
  };
}

export interface ListRead {
  q: string; // what the list's read is sent
  keep: ((row: GroupRow) => boolean) | null; // the test of its rows, for what it is not sent
}

// The list's read: the search without the filters applied to its rows.
export function listRead(id: GroupedId, query: string): ListRead {
  const r = ROUTING[id];
  const sent: string[] = [];
  const tests: ((row: GroupRow) => boolean)[] = [];
  for (const t of tokenize(query)) {
    const test = t.key === undefined ? null : rowTest(r, t);
    if (test) tests.push(test);
    else sent.push(t.raw);
  }
  return { q: sent.join(" "), keep: tests.length ? (row) => tests.every((test) => test(row)) : null };
}

const rawValue = (t: Token) => t.raw.slice((t.key ?? "").length + t.op.length);

// Whether the traces' search needs the section's rows first (the groups of a key it lacks).
export function needsGroups(id: GroupedId, query: string): boolean {
  const keys = ROUTING[id].groups?.keys ?? [];
  return tokenize(query).some((t) => t.key !== undefined && keys.includes(t.key));
}

// Whether the query holds a filter that no traces search can take, so that the overview's
// figures must come from the list's rows.
export function needsRowsOnly(id: GroupedId, query: string): boolean {
  const keys = ROUTING[id].rowsOnly;
  return tokenize(query).some((t) => t.key !== undefined && keys.includes(t.key));
}

// The search of the traces page for the section's query, without the section's scope filter: its
// keys renamed, the keys of whole groups replaced by the names of the groups in `rows` (the
// section's rows for `listRead(...).q`; null while they are not there, which gives null), and the
// keys that no traces search takes left out.
export function tracesSearch(id: GroupedId, query: string, rows: GroupRow[] | null): string | null {
  const r = ROUTING[id];
  const out: string[] = [];
  let grouped = false;
  for (const t of tokenize(query)) {
    if (t.key === undefined) out.push(t.raw);
    else if (r.rowsOnly.includes(t.key)) continue;
    else if (r.groups?.keys.includes(t.key)) grouped = true;
    else if (r.renamed[t.key]) out.push(`${r.renamed[t.key]}${t.op}${rawValue(t)}`);
    else out.push(t.raw);
  }
  if (grouped && r.groups) {
    if (rows === null) return null;
    out.push(namesFilter(r.groups.as, rows.map(r.name)));
  }
  return out.join(" ");
}

// The query of the section's page for a query of the traces page (the calls view's): the keys
// that the section's page knows by another name take its name; keys it does not know go.
export function sectionSearch(id: GroupedId, query: string, keys: string[]): string {
  const back = Object.fromEntries(Object.entries(ROUTING[id].renamed).map(([k, v]) => [v, k]));
  const out: string[] = [];
  for (const t of tokenize(query)) {
    if (t.key === undefined) out.push(t.raw);
    else if (back[t.key]) out.push(`${back[t.key]}${t.op}${rawValue(t)}`);
    else if (keys.includes(t.key)) out.push(t.raw);
  }
  return out.join(" ");
}

export interface RowsOverview extends Omit<Overview, "summary"> {
  summary: Summary | null;
  fromRows: true;
}

// The overview's figures from the section's rows, for a search that no traces search can take:
// the counts, errors, issues and average queries add up; a percentile is known only for one group;
// what needs the single calls (slow calls, p99, the series) is not known.
export function overviewOfRows(id: GroupedId, rows: GroupRow[]): RowsOverview {
  const r = ROUTING[id];
  const calls = rows.reduce((a, row) => a + r.calls(row), 0);
  const errors = rows.reduce((a, row) => a + r.errors(row), 0);
  const one = rows.length === 1 ? rows[0] : null;
  const unknown = NaN; // written "—"
  const summary: Summary | null = rows.length === 0 ? null : {
    calls, errors, with_issues: rows.reduce((a, row) => a + num(row.with_issues), 0),
    avg_queries: calls ? rows.reduce((a, row) => a + num(row.avg_queries) * r.calls(row), 0) / calls : 0,
    avg_db_time: unknown, p50: one ? num(one.p50) : unknown, p75: unknown, p90: unknown, p95: one ? num(one.p95) : unknown,
    p99: unknown, max: unknown, slow: unknown, first_seen: unknown, last_seen: Math.max(...rows.map((row) => num(row.last_seen))),
  };
  const group = (row: GroupRow): OverviewGroup => ({
    calls: r.calls(row), errors: r.errors(row), kind: "", method: null, name: r.name(row), p95: num(row.p95), route: null, slow: 0,
    view: id === "websockets" ? r.name(row) : null,
  });
  const by = (key: (g: OverviewGroup) => number) => (a: OverviewGroup, b: OverviewGroup) => key(b) - key(a);
  const groups = rows.map(group);
  return {
    summary, fromRows: true, series: [], histogram: [], kinds: [], slow_threshold: 500000,
    slowest: [...groups].sort(by((g) => g.p95)).slice(0, 6),
    failing: groups.filter((g) => g.errors > 0).sort(by((g) => g.errors)).slice(0, 6),
  };
}
