// Inside an opened snapshot file the console reads nothing over the network: the API's answers come
// from the snapshot alone (documents, related traces, plans), and every other read finds nothing.
import { answerLocally } from "../api";
import { obj } from "./doc";

export interface SnapshotData {
  root: string;
  created: number;
  values: boolean;
  traces: Record<string, unknown>;
  related: Record<string, unknown>;
  plans?: Record<string, unknown>;
}

export function readSnapshot(raw: unknown): SnapshotData | null {
  const s = obj(raw);
  if (typeof s.root !== "string") return null;
  return {
    root: s.root, created: typeof s.created === "number" ? s.created : 0, values: s.values === true,
    traces: obj(s.traces), related: obj(s.related), plans: "plans" in s ? obj(s.plans) : undefined,
  };
}

export const NO_PLAN = "This snapshot has no plan for this query: EXPLAIN runs in the app.";

const EMPTY_LISTS: Record<string, unknown> = {
  traces: { traces: [], next: null }, logs: { logs: [], next: null }, mails: { mails: [], next: null },
  calls: { calls: [] }, issues: { issues: [] }, services: { apps: [], edges: [], links: [], services: [] },
  counts: { errors: 0, issues: 0, sections: { http: 0, graphql: 0, tasks: 0, websockets: 0, jobs: 0, rpc: 0, systems: [] } },
  search: {}, values: {}, endpoints: { endpoints: [] }, tasks: { tasks: [] }, websockets: { websockets: [] },
  graphql: { graphql: [] }, jobs: { jobs: [] }, rpc: { rpc: [] },
};

// The answer to an API read, or undefined for "not found".
export function snapshotAnswer(snap: SnapshotData, path: string, params: Record<string, unknown>): unknown {
  const trace = /^traces\/([^/]+)(\/related)?$/.exec(path);
  if (trace && trace[1] !== "summary" && trace[1] !== "overview") {
    const id = decodeURIComponent(trace[1]);
    if (trace[2]) return snap.related[id] ?? {};
    return snap.traces[id];
  }
  if (path === "explain") {
    const plan = snap.plans?.[`${params.trace}/${params.span}`];
    return plan === undefined || plan === null ? undefined : plan;
  }
  if (path === "traces" && typeof params.ids === "string") {
    // Rows of the traces the snapshot holds, from the related rows that name them.
    const wanted = new Set(params.ids.split(","));
    const rows = new Map<string, unknown>();
    for (const r of Object.values(snap.related)) {
      for (const v of Object.values(obj(r))) {
        for (const row of Array.isArray(v) ? v : [v]) {
          const id = obj(row).id;
          if (typeof id === "string" && wanted.has(id)) rows.set(id, row);
        }
      }
    }
    return { traces: [...rows.values()], next: null };
  }
  return EMPTY_LISTS[path];
}

let current: SnapshotData | null = null;
// The snapshot this page shows, when it is an opened snapshot file.
export const snapshotData = () => current;

// From here on every read of the API is answered from the snapshot.
export function openSnapshot(snap: SnapshotData) {
  current = snap;
  answerLocally((path, params) => snapshotAnswer(snap, path, params));
}
