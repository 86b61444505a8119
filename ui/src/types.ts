// The shapes of the API's answers that the console reads.

export interface SystemCount {
  system: string;
  family: string;
  label: string;
}
export interface Counts {
  errors: number;
  issues: number;
  sections: {
    http: number; graphql: number; tasks: number; websockets: number; jobs: number; rpc: number;
    systems: SystemCount[];
  };
}
export type Values = Record<string, unknown> & {
  route?: string[]; logger?: string[]; db?: string[]; task?: string[]; job?: string[]; rpc?: string[];
  queue?: string[]; extra?: string[]; targets?: Record<string, string[]>; ops?: Record<string, string[]>;
};
export type Schema = Record<string, Record<string, { type: string; help: string }>>;

export interface TraceRow {
  id: string; kind: string; name: string; start: number; duration: number; status: string;
  http_status: number | null; method: string | null; path: string | null; route: string | null;
  view: string | null; queries: number; issues: number; issue_kinds: string[]; errors: number;
  task_state: string | null; htmx: unknown;
}
export interface TracePage {
  traces: TraceRow[];
  next: number | null;
}

export interface Summary {
  avg_db_time: number; avg_queries: number; calls: number; errors: number; first_seen: number; last_seen: number;
  max: number; p50: number; p75: number; p90: number; p95: number; p99: number; slow: number; with_issues: number;
}
export interface Bucket {
  calls: number; end: number; errors: number; p50: number | null; p95: number | null; slow: number; start: number;
}
export interface Bin {
  count: number; from: number; to: number;
}
export interface OverviewGroup {
  calls: number; errors: number; kind: string; method: string | null; name: string; p95: number;
  route: string | null; slow: number; view: string | null;
}
export interface Overview {
  summary: Summary | null; series: Bucket[]; histogram: Bin[]; kinds: unknown[];
  slowest: OverviewGroup[]; failing: OverviewGroup[]; slow_threshold: number;
}
export interface IssueSummary {
  fingerprint: string; kind: string; title: string; culprit: string | null; calls: number;
}
export interface TraceSummary {
  summary: Summary; series: Bucket[]; histogram: Bin[]; slowest: TraceRow[]; recent: TraceRow[];
  issues: IssueSummary[];
}
export interface Resolver {
  field: string; p95: number; per_call: number; queries_per_call: number; total: number;
}
export interface GraphqlDetail extends TraceSummary {
  operation: string; type: unknown; name: unknown; document: unknown; resolvers: Resolver[];
}
export interface IssueRow {
  fingerprint: string; kind: string; title: string; culprit: string | null; occurrences: number;
  first_seen: number; last_seen: number; last_trace_id: string | null; endpoints: string[];
}
export interface ServicesMap {
  apps: { service: string; role: string | null }[];
}
export type GroupRow = Record<string, unknown>;
