// A stored trace document, read leniently: a key that is missing or of another type reads as its
// empty value, so any JSON the API hands over renders. Nothing here throws.

export type Attrs = Record<string, unknown>;

// What a trace and each of its spans have: a name of a kind of work, a time and an outcome.
interface Work {
  id: string;
  kind: string;
  name: string;
  start: number;
  duration: number;
  status: string;
  attrs: Attrs;
}
export interface SpanRec extends Work {
  parent: string;
}
export interface LogRec {
  time: number;
  level: string;
  logger: string;
  message: string;
  exception: string;
  attrs: Attrs;
  spanId: string;
}
export interface FrameRec {
  filename: string;
  lineno: number;
  function: string;
  module: string;
  inApp: boolean;
  contextStart: number;
  context: string[];
  locals: Attrs | null;
}
export interface ChainRec {
  relation: string;
  type: string;
  message: string;
  frames: FrameRec[];
}
export interface ErrorRec {
  time: number;
  type: string;
  message: string;
  handled: boolean;
  frames: FrameRec[];
  chain: ChainRec[];
  spanId: string;
}
export interface IssueRec {
  fingerprint: string;
  kind: string;
  title: string;
  culprit: string;
  hint: string;
  count: number;
  spanIds: string[];
}
export interface LinkRec {
  kind: string;
  traceId: string;
  spanId: string;
}
export interface TraceDoc extends Work {
  spans: SpanRec[];
  logs: LogRec[];
  errors: ErrorRec[];
  issues: IssueRec[];
  links: LinkRec[];
}

const isObj = (v: unknown): v is Attrs => typeof v === "object" && v !== null && !Array.isArray(v);
export const str = (v: unknown): string => (typeof v === "string" ? v : "");
export const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);
export const obj = (v: unknown): Attrs => (isObj(v) ? v : {});
export const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);

// An attribute value as one text: strings as they are, anything else as its JSON.
export function attrText(v: unknown): string {
  if (typeof v === "string") return v;
  if (v === undefined) return "";
  try {
    return JSON.stringify(v) ?? "";
  } catch {
    return String(v);
  }
}
// Python's idea of true, as the SDKs write flags: not null, false, 0, "" or an empty list or object.
export function truthy(v: unknown): boolean {
  if (v === null || v === undefined || v === false || v === 0 || v === "") return false;
  if (Array.isArray(v)) return v.length > 0;
  if (isObj(v)) return Object.keys(v).length > 0;
  return true;
}
// An attribute as a non-empty text, or "" (numbers and flags as their text).
export function attrStr(attrs: Attrs, key: string): string {
  const v = attrs[key];
  if (typeof v === "string") return v;
  if (typeof v === "number" || typeof v === "boolean") return String(v);
  return "";
}

function readFrame(v: unknown): FrameRec {
  const f = obj(v);
  return {
    filename: str(f.filename), lineno: num(f.lineno), function: str(f.function), module: str(f.module),
    inApp: f.in_app === true, contextStart: num(f.context_start),
    context: list(f.context).map((l) => str(l)), locals: isObj(f.locals) ? f.locals : null,
  };
}

export function readDoc(raw: unknown): TraceDoc {
  const d = obj(raw);
  const spans: SpanRec[] = [];
  for (const v of list(d.spans)) {
    if (!isObj(v)) continue;
    spans.push({
      id: str(v.id), parent: str(v.parent_id), kind: str(v.kind), name: str(v.name), start: num(v.start),
      duration: Math.max(0, num(v.duration)), status: str(v.status) || "ok", attrs: obj(v.attrs),
    });
  }
  const logs: LogRec[] = list(d.logs).filter(isObj).map((v) => {
    const attrs = obj(v.attrs);
    return {
      time: num(v.time), level: str(v.level), logger: str(v.logger), message: str(v.message),
      exception: str(v.exception), attrs, spanId: str(v.span_id) || str(attrs.span_id),
    };
  });
  const errors: ErrorRec[] = list(d.errors).filter(isObj).map((v) => ({
    time: num(v.time), type: str(v.type), message: str(v.message), handled: v.handled === true,
    frames: list(v.frames).map(readFrame), spanId: str(v.span_id),
    chain: list(v.chain).filter(isObj).map((c) => ({
      relation: str(c.relation), type: str(c.type), message: str(c.message), frames: list(c.frames).map(readFrame),
    })),
  }));
  const issues: IssueRec[] = list(d.issues).filter(isObj).map((v) => ({
    fingerprint: str(v.fingerprint), kind: str(v.kind), title: str(v.title), culprit: str(v.culprit),
    hint: str(v.hint), count: num(v.count), spanIds: list(v.span_ids).filter((s): s is string => typeof s === "string"),
  }));
  const links: LinkRec[] = list(d.links).filter(isObj).map((v) => ({
    kind: str(v.kind), traceId: str(v.trace_id), spanId: str(v.span_id),
  }));
  return {
    id: str(d.id), kind: str(d.kind), name: str(d.name), start: num(d.start), duration: Math.max(0, num(d.duration)),
    status: str(d.status) || "ok", attrs: obj(d.attrs), spans, logs, errors, issues, links,
  };
}

// The related traces of a trace, as /api/traces/{id}/related answers them.
export interface RelatedRow {
  id: string; kind: string; name: string; start: number; duration: number; status: string;
  http_status: number | null; method: string | null; path: string | null; task_state: string | null;
  issues: number; issue_kinds: string[];
}
export interface Related {
  called_by: RelatedRow | null; connection: RelatedRow | null; enqueued_by: RelatedRow | null; sent_by: RelatedRow | null;
  calls: RelatedRow[]; connection_events: RelatedRow[]; delivered: RelatedRow[]; enqueued: RelatedRow[];
  via: Record<string, string>;
}

function readRow(v: unknown): RelatedRow | null {
  if (!isObj(v) || typeof v.id !== "string") return null;
  return {
    id: v.id, kind: str(v.kind), name: str(v.name), start: num(v.start), duration: num(v.duration), status: str(v.status),
    http_status: typeof v.http_status === "number" ? v.http_status : null,
    method: typeof v.method === "string" ? v.method : null, path: typeof v.path === "string" ? v.path : null,
    task_state: typeof v.task_state === "string" ? v.task_state : null, issues: num(v.issues),
    issue_kinds: list(v.issue_kinds).filter((k): k is string => typeof k === "string"),
  };
}
const rows = (v: unknown) => list(v).map(readRow).filter((r): r is RelatedRow => r !== null);

export function readRelated(raw: unknown): Related {
  const r = obj(raw);
  const via: Record<string, string> = {};
  for (const [k, v] of Object.entries(obj(r.via))) if (typeof v === "string") via[k] = v;
  return {
    called_by: readRow(r.called_by), connection: readRow(r.connection), enqueued_by: readRow(r.enqueued_by),
    sent_by: readRow(r.sent_by), calls: rows(r.calls), connection_events: rows(r.connection_events),
    delivered: rows(r.delivered), enqueued: rows(r.enqueued), via,
  };
}

export const EMPTY_RELATED: Related = readRelated({});
