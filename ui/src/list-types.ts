// The shapes of the answers that the list sections, the calls sections, the services page and the
// issue page read. The API passes the store's rows on unchanged; values of an unexpected type are
// read defensively where they are shown.
import type { Bucket, TraceRow } from "./types";

export interface LogRow {
  id: number; trace_id: string; time: number; level: string; logger: string; message: string;
  exception: string | null; attrs: unknown;
  trace_kind: string; trace_htmx: string | null; trace_name: string; method: string | null; path: string | null;
  http_status: number | null; user_id: string | null; service: string;
}
export interface LogPage {
  logs: LogRow[];
  next: number | null;
}

export interface MailRow {
  trace_id: string; span_id: string; time: number; subject: string; sender: string | null; recipients: string[];
  sent: boolean | null; html: boolean;
  trace_kind: string; trace_htmx: string | null; method: string | null; path: string | null; trace_name: string;
}
export interface MailPage {
  mails: MailRow[];
  next: number | null;
}

export interface CallGroup {
  key: string; calls: number; traces: number; errors: number; total: number; slowest: number; last_seen: number;
  most_per_trace: number; hits: number | null; misses: number | null;
  sample_trace: string | null; sample_span: string | null; system: string | null; family: string | null;
  target: string | null; op: string | null; template: string | null; name: string | null; statement: string | null;
  vendor: string | null; via: string | null; origin: string | null;
}
export interface CallsSummary {
  calls: number; traces: number; errors: number; total: number; hits: number | null; misses: number | null;
  most_per_trace: number | null; p95: number | null;
}

export interface IssueDetail {
  fingerprint: string; fingerprint_version: number; kind: string; title: string; culprit: string | null;
  hint: string | null; occurrences: number; first_seen: number; last_seen: number; last_trace_id: string;
  endpoints: string[]; series: Bucket[]; traces: TraceRow[];
}

export interface AppEntry {
  service: string; role: string; traces: number; errors: number; total: number; last_seen: number;
  runtime: string | null;
}
export interface EdgeEntry {
  service: string; role: string | null; peer: string; direction: string; traces: number; calls: number;
  total: number; errors: number;
}
export interface LinkEntry {
  service: string; role: string | null; to_service: string; to_role: string | null; peer: string | null;
  traces: number; total: number; errors: number;
}
export interface ServiceEntry {
  id: string; kind: string; system: string; address: string | null; port: number | null; namespace: string | null;
  aliases: string[]; calls: number; total: number; errors: number; last_seen: number;
}
export interface Services {
  apps: AppEntry[]; edges: EdgeEntry[]; links: LinkEntry[]; services: ServiceEntry[];
}
