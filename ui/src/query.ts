// Search texts as the search box sees them: tokens of the search language, chips for the filters a
// page knows, the app scope's service: prefix and the texts of the Time button.
import { filter, quoteValue } from "./sections";

export interface Token {
  key?: string;
  op: string;
  value: string; // quotes at both ends removed
  raw: string; // the token as typed
}

// The search language's own token pattern: a filter, else a run of free text.
const TOKEN = /(?:([a-z][a-z0-9_.]*)(>=|<=|!=|:|>|<)("[^"]*"|\S+))|("[^"]*"|\S+)/gu;

function tokenOf(m: RegExpMatchArray): Token {
  const strip = (v: string) => v.replace(/^"+|"+$/g, "");
  return m[4] !== undefined ? { op: ":", value: strip(m[4]), raw: m[0] } : { key: m[1], op: m[2], value: strip(m[3]), raw: m[0] };
}

export function tokenize(text: string): Token[] {
  return [...text.trim().matchAll(TOKEN)].map(tokenOf);
}

// Whether a page of the search schema knows a key: exactly, or through a "prefix.*" key.
export function knowsKey(keys: Iterable<string>, key: string): boolean {
  for (const k of keys) {
    if (k === key) return true;
    if (k.endsWith(".*") && key.startsWith(k.slice(0, -1)) && key.length > k.length - 1) return true;
  }
  return false;
}

export interface Split {
  chips: Token[];
  text: string; // the free text, as typed
}

// Splits a query into the chips of the known keys and the rest, kept as free text.
export function splitQuery(query: string, keys: Iterable<string>): Split {
  const chips: Token[] = [];
  const rest: string[] = [];
  const known = [...keys];
  for (const t of tokenize(query)) {
    if (t.key !== undefined && knowsKey(known, t.key)) chips.push(t);
    else rest.push(t.raw);
  }
  return { chips, text: rest.join(" ") };
}

// What the box keeps when a blank or Enter ends a word: the typed filters of known keys become
// chips and the rest stays exactly as typed, blanks included; text whose quote is still open waits
// for its end, whole. Only the blanks left where a chip was taken out are closed up.
export function takeChips(typed: string, keys: Iterable<string>): Split {
  if ((typed.match(/"/g)?.length ?? 0) % 2) return { chips: [], text: typed };
  const known = [...keys];
  const chips: Token[] = [];
  const pieces: string[] = [];
  let from = 0;
  for (const m of typed.matchAll(TOKEN)) {
    if (m[1] === undefined || !knowsKey(known, m[1])) continue;
    chips.push(tokenOf(m));
    pieces.push(typed.slice(from, m.index));
    from = m.index + m[0].length;
  }
  if (!chips.length) return { chips, text: typed };
  pieces.push(typed.slice(from));
  return { chips, text: pieces.map((p) => p.trim()).filter((p) => p !== "").join(" ") };
}

// Types of the search language whose keys compare (status>=500, duration<1s, level>=warning); the
// others take ":" and, text keys, "!=".
const COMPARED = new Set(["number", "duration", "level"]);

// The last word of a typed text with an operator typed right after a key's colon ("status:" taken
// from the suggestions, then ">=500") joined to the key, as the user meant it: status>=500. Only
// an operator that the key's type takes is joined, so a text value may still begin with "<".
// `typeOf` gives the type of a key the page knows.
export function joinOperator(typed: string, typeOf: (key: string) => string | undefined): string {
  const m = /([a-z][a-z0-9_.]*):(>=|<=|!=|>|<)(\S*\s*)$/.exec(typed);
  if (!m || (m.index > 0 && !/\s/.test(typed[m.index - 1]))) return typed;
  const [, key, op, rest] = m;
  const type = typeOf(key);
  const takes = type !== undefined && (COMPARED.has(type) || (op === "!=" && type !== "has" && type !== "time"));
  return takes ? typed.slice(0, m.index) + key + op + rest : typed;
}

export const joinQuery = (chips: Token[], text: string) =>
  [...chips.map((c) => c.raw), text.trim()].filter((p) => p !== "").join(" ");

export const chipOf = (key: string, op: string, value: string): Token => ({ key, op, value, raw: filter(key, value, op) });

// The query without the filters that a page does not know; the free text stays.
export function keepKnown(query: string, keys: Iterable<string>): string {
  const known = [...keys];
  return tokenize(query).filter((t) => t.key === undefined || knowsKey(known, t.key)).map((t) => t.raw).join(" ");
}

// Removes every chip of the given keys (all operators) and appends the new ones.
export function replaceChips(query: string, keys: string[], added: string[]): string {
  const kept = tokenize(query).filter((t) => t.key === undefined || !keys.includes(t.key)).map((t) => t.raw);
  return [...kept, ...added].join(" ");
}

export const hasServiceFilter = (query: string) =>
  tokenize(query).some((t) => t.key === "service" || (t.key === undefined && /^-service[:!]/.test(t.raw)));

// The app scope's prefix: a search sent to the API names the chosen app unless it names one itself.
export function withService(query: string, service: string): string {
  if (!service || hasServiceFilter(query)) return query;
  return `service:${quoteValue(service)} ${query}`;
}

// Time of the filter since/until, in the local zone with its offset: 2026-10-07T13:30:00+02:00.
export function localIso(ms: number): string {
  const d = new Date(ms);
  const pad = (n: number) => String(Math.abs(n)).padStart(2, "0");
  const off = -d.getTimezoneOffset();
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}` +
    `:${pad(d.getSeconds())}${off < 0 ? "-" : "+"}${pad(Math.trunc(off / 60))}:${pad(off % 60)}`;
}

// A since/until value in local form for a chip or a label: relative values stay as they are.
export function localTimeText(value: string): string {
  if (/^\d+[smhd]$/.test(value)) return value;
  const ms = Date.parse(value.replace(" ", "T"));
  if (Number.isNaN(ms)) return value;
  const d = new Date(ms);
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export const TIME_PRESETS: [string, string][] = [
  ["Last 5 minutes", "5m"], ["Last 15 minutes", "15m"], ["Last hour", "1h"], ["Last 6 hours", "6h"],
  ["Last 24 hours", "1d"], ["Last 7 days", "7d"],
];

// The since and until values of a query (the last of each, as the search language reads them).
export function period(query: string): { since?: string; until?: string } {
  const out: { since?: string; until?: string } = {};
  for (const t of tokenize(query)) if ((t.key === "since" || t.key === "until") && t.op === ":") out[t.key] = t.value;
  return out;
}

// The Time button's label: the preset's name, or the range "start → end".
export function timeLabel(query: string): string {
  const { since, until } = period(query);
  if (since === undefined && until === undefined) return "Time";
  const preset = TIME_PRESETS.find(([, v]) => v === since);
  if (preset && until === undefined) return preset[0];
  const bound = (v: string | undefined, open: string) =>
    v === undefined ? open : /^\d+[smhd]$/.test(v) ? `${v} ago` : localTimeText(v);
  return `${bound(since, "start")} → ${bound(until, "now")}`;
}

// "the last hour" for a relative since, else the local range.
export function periodText(query: string): string {
  const { since, until } = period(query);
  if (since === undefined && until === undefined) return "all time";
  const rel = since !== undefined && until === undefined && /^(\d+)([smhd])$/.exec(since);
  if (rel) {
    const n = Number(rel[1]);
    const unit = { s: "second", m: "minute", h: "hour", d: "day" }[rel[2] as "s" | "m" | "h" | "d"];
    return n === 1 ? `the last ${unit}` : `the last ${n} ${unit}s`;
  }
  return timeLabel(query);
}

// The filter of the traces page that selects the traces of the named groups (GraphQL operations,
// jobs, RPC methods) and no others: one filter of `key` with the names as its list. A name that
// the list cannot hold exactly (a comma splits the list, "*" is a wildcard, a double quote ends
// the value) is left out rather than let it select other groups; with no name left, a filter that
// nothing passes.
export function namesFilter(key: string, names: string[]): string {
  const exact = [...new Set(names)].filter((n) => n !== "" && !/[,*"]/.test(n));
  return exact.length ? filter(key, exact.join(",")) : `${key}!=*`;
}
