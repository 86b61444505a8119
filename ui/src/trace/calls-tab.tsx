// The Database, Cache and HTTP calls tabs: the spans of one call system grouped by their label,
// heaviest total first, each group listing its calls. SQL calls have a query-plan button.
import { useEffect, useMemo, useState } from "preact/hooks";
import { ApiError, getJson } from "../api";
import { clip, duration, plural } from "../format";
import { callOf, callStatement, spanLabel } from "./calls";
import { attrStr, obj, str, type SpanRec, type TraceDoc } from "./doc";
import { CopyButton } from "../components/copy";
import { offset } from "./parts";
import { NO_PLAN, snapshotData } from "./snapshot-api";

interface CallGroup {
  label: string;
  spans: SpanRec[];
  total: number;
}

export function callGroups(doc: TraceDoc, system: string): CallGroup[] {
  const by = new Map<string, CallGroup>();
  for (const s of doc.spans) {
    if (callOf(s)?.system !== system) continue;
    const label = spanLabel(s);
    let g = by.get(label);
    if (!g) by.set(label, (g = { label, spans: [], total: 0 }));
    g.spans.push(s);
    g.total += s.duration;
  }
  // A stable sort: equal totals keep the order in which their statements first ran.
  return [...by.values()].sort((a, b) => b.total - a.total);
}

// The failure of a call: its error type, from its attributes or an error record in it.
function failureType(doc: TraceDoc, s: SpanRec): string {
  const own = attrStr(s.attrs, "error.type") || attrStr(s.attrs, "exception.type");
  if (own) return own;
  const record = doc.errors.find((e) => e.spanId === s.id);
  if (record) return record.type || "error";
  return "";
}

function callStatus(s: SpanRec): string {
  const http = attrStr(s.attrs, "http.response.status_code") || attrStr(s.attrs, "http.status_code");
  if (http) return http;
  return s.status === "error" ? "failed" : "—";
}

// Query plans come from a snapshot file's own data alone: the agent has no explain path, and asking
// it at every Database tab would only put its 404 in the browser's console.
const plansAtHand = () => snapshotData() !== null;

function planText(plan: unknown): string {
  if (typeof plan === "string") return plan;
  const p = obj(plan);
  if (typeof p.plan === "string") return p.plan;
  return JSON.stringify(plan, null, 2);
}

// A call's query plan, asked for when its button is pressed; shown in a row of its own.
async function readPlan(trace: string, span: string): Promise<string> {
  try {
    return planText(await getJson<unknown>("explain", { trace, span }));
  } catch (e) {
    if (snapshotData() || (e instanceof ApiError && e.kind === "notfound")) return NO_PLAN;
    return e instanceof Error ? e.message : String(e);
  }
}

const PER_GROUP = 50;
const DISTINCT: Record<string, [string, string]> = {
  sql: ["statement", "statements"], http: ["distinct call", "distinct calls"], cache: ["distinct key", "distinct keys"],
};

function Group({ doc, g, traceId, plansServed, selected, highlight, onSelect }: {
  doc: TraceDoc; g: CallGroup; traceId: string; plansServed: boolean; selected: string; highlight: Set<string>;
  onSelect: (ids: string[]) => void;
}) {
  const [all, setAll] = useState(false);
  const [plans, setPlans] = useState<Record<string, string | null>>({}); // span -> plan, null while asked
  const togglePlan = (span: string) => {
    if (span in plans) {
      const { [span]: _, ...rest } = plans;
      setPlans(rest);
      return;
    }
    setPlans((p) => ({ ...p, [span]: null }));
    readPlan(traceId, span).then((text) => setPlans((p) => (span in p ? { ...p, [span]: text } : p)));
  };
  const holdsSelected = g.spans.some((s) => s.id === selected);
  const shown = all || holdsSelected ? g.spans : g.spans.slice(0, PER_GROUP);
  const sql = callOf(g.spans[0])?.system === "sql";
  return (
    <section class={`call-group ${g.spans.some((s) => highlight.has(s.id)) ? "highlighted" : ""}`}>
      <header class="call-group-head">
        <span class={`count-badge ${g.spans.length > 1 ? "repeated" : ""}`}>×{g.spans.length}</span>
        <code class="call-label" title={clip(g.label)}>{g.label}</code>
        <span class="num">{duration(g.total)}</span>
      </header>
      <table class="table calls-table call-rows" aria-label={`Calls of ${clip(g.label, 80)}`}>
        <colgroup><col /><col class="col-origin" /><col class="col-failure" /><col class="col-status" /><col class="col-at" /><col class="col-time" /><col class={`col-actions ${sql && plansServed ? "wide" : ""}`} /></colgroup>
        <thead><tr><th>{sql ? "Statement" : "URL or key"}</th><th>Origin</th><th>Failure</th><th>Status</th><th class="num">At</th><th class="num">Time</th><th /></tr></thead>
        <tbody>
          {shown.map((s) => {
            const statement = callStatement(s);
            const origin = str(s.attrs["code.origin"]);
            const failure = failureType(doc, s);
            const status = callStatus(s);
            const plan = plans[s.id];
            return [
              <tr key={s.id} class={`${s.id === selected ? "selected" : ""} ${failure || s.status === "error" ? "tone-error" : ""}`}
                  data-span={s.id} onClick={() => onSelect([s.id])}>
                <td><span class="cut mono" title={clip(statement)}>{statement}</span></td>
                <td>{origin ? <span class="cut mono small" title={clip(origin)}>{origin}</span> : <span class="muted">—</span>}</td>
                <td>{failure ? <span class="cut danger-text" title={clip(failure)}>{failure}</span> : <span class="muted">—</span>}</td>
                <td><span class={`cut ${status === "failed" || Number(status) >= 500 ? "danger-text" : ""}`} title={clip(status)}>{status}</span></td>
                <td class="num muted">{offset(s.start, doc)}</td>
                <td class="num">{duration(s.duration)}</td>
                <td>
                  <div class="call-actions">
                    {sql && plansServed && (
                      <button type="button" class="link-button" aria-expanded={plan !== undefined}
                              onClick={(e) => { e.stopPropagation(); togglePlan(s.id); }}>Query plan</button>
                    )}
                    {s.id === selected && <CopyButton text={statement} label="Copy the statement" />}
                  </div>
                </td>
              </tr>,
              plan !== undefined && (
                <tr key={`${s.id}-plan`} class="plan-row">
                  <td colSpan={7}>{plan === null ? <span class="muted">Asking for the plan…</span> : <pre class="code plan" role="status">{plan}</pre>}</td>
                </tr>
              ),
            ];
          })}
        </tbody>
      </table>
      {shown.length < g.spans.length && (
        <button type="button" class="link-button" onClick={() => setAll(true)}>Show all {plural(g.spans.length, "call", "calls")}</button>
      )}
    </section>
  );
}

export function CallsTab({ doc, traceId, system, selected, highlight, onSelect }: {
  doc: TraceDoc; traceId: string; system: string; selected: string; highlight: string[]; onSelect: (ids: string[]) => void;
}) {
  const groups = useMemo(() => callGroups(doc, system), [doc, system]);
  const plans = plansAtHand();
  const marked = useMemo(() => new Set(highlight), [highlight]);
  useEffect(() => {
    if (selected) document.querySelector(`.calls-table tr[data-span="${CSS.escape(selected)}"]`)?.scrollIntoView({ block: "center" });
  }, [selected]);
  const calls = groups.reduce((n, g) => n + g.spans.length, 0);
  return (
    <div class="tab-body">
      <p class="muted small">{plural(calls, "call", "calls")} · {plural(groups.length, ...DISTINCT[system] ?? DISTINCT.sql)} · heaviest first</p>
      {groups.map((g) => (
        <Group key={g.label} doc={doc} g={g} traceId={traceId} plansServed={plans} selected={selected} highlight={marked} onSelect={onSelect} />
      ))}
    </div>
  );
}
