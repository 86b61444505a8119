// Small labelled marks: HTTP methods, kinds of work, statuses and issue kinds.
import { issueKindLabel } from "../sections";
import type { TraceRow } from "../types";

export function MethodBadge({ method }: { method: string | null | undefined }) {
  const m = (method ?? "").toUpperCase();
  return <span class={`badge method m-${m.toLowerCase() || "none"}`}>{m || "—"}</span>;
}

const KIND_BADGES: Record<string, string> = { task: "TASK", command: "JOB", websocket: "WS", rpc: "RPC", graphql: "GQL" };

export function KindBadge({ kind }: { kind: string }) {
  return <span class="badge kind">{KIND_BADGES[kind] ?? kind.toUpperCase()}</span>;
}

export function IssueBadges({ kinds }: { kinds: string[] | null | undefined }) {
  if (!kinds?.length) return <span class="muted">—</span>;
  return (
    <span class="badges">
      {kinds.map((k) => (
        <span key={k} class={`badge issue ${k === "error" ? "danger" : "warning"}`}>{issueKindLabel(k)}</span>
      ))}
    </span>
  );
}

export function StatusBadge({ row }: { row: TraceRow }) {
  if (row.task_state) {
    const state = row.task_state.toUpperCase();
    const text = state === "FAILURE" ? "failed" : state === "RETRY" ? "retry" : state === "SUCCESS" ? "success" : row.task_state.toLowerCase();
    const tone = text === "failed" ? "danger" : text === "retry" ? "warning" : "success";
    return <span class={`badge ${tone}`}>{text}</span>;
  }
  if (row.http_status != null) {
    const s = row.http_status;
    const tone = s >= 500 ? "danger" : s >= 400 ? "warning" : s >= 300 ? "muted" : "success";
    return <span class={`status ${tone}`}>{s}</span>;
  }
  return row.status === "error" ? <span class="badge danger">error</span> : <span class="muted">ok</span>;
}
