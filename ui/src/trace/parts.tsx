// Small pieces of the trace page: fact lists, attribute tables, level and status marks, and the
// rows of related traces.
import type { ComponentChildren } from "preact";
import { age, clip, duration, exactTime } from "../format";
import { formatRoute } from "../routes";
import { IssueBadges, KindBadge, MethodBadge } from "../components/badges";
import type { Attrs, RelatedRow } from "./doc";
import { attrText } from "./doc";

// Rows of a definition list: a label and a value, skipped when the value is empty.
export function Facts({ rows }: { rows: [string, ComponentChildren][] }) {
  const shown = rows.filter(([, v]) => v !== "" && v !== null && v !== undefined && v !== false);
  if (!shown.length) return null;
  return (
    <dl class="facts">
      {shown.map(([k, v]) => (
        <div key={k} class="fact"><dt>{k}</dt><dd>{v}</dd></div>
      ))}
    </dl>
  );
}

const MAX_ATTRS = 500;

// Attributes by key; long values wrap, the first few hundred keys show.
export function AttrTable({ attrs, label }: { attrs: Attrs; label: string }) {
  const keys = Object.keys(attrs).sort();
  if (!keys.length) return <p class="muted small">No attributes.</p>;
  return (
    <table class="attrs" aria-label={label}>
      <tbody>
        {keys.slice(0, MAX_ATTRS).map((k) => {
          const text = attrText(attrs[k]);
          return (
            <tr key={k}>
              <th scope="row" class="mono">{k}</th>
              <td class="mono">{text.length > 4000 ? `${text.slice(0, 4000)}…` : text}</td>
            </tr>
          );
        })}
        {keys.length > MAX_ATTRS && <tr><td colSpan={2} class="muted small">{keys.length - MAX_ATTRS} more</td></tr>}
      </tbody>
    </table>
  );
}

const LEVEL_TONES: Record<string, string> = { error: "danger", critical: "danger", warning: "warning", info: "", debug: "muted" };
export const levelTone = (level: string) => LEVEL_TONES[level.toLowerCase()] ?? "";

export function LevelBadge({ level }: { level: string }) {
  return <span class={`badge level ${levelTone(level)}`}>{level || "log"}</span>;
}

// A moment's offset from the trace's start: "+12 ms" inside the trace's window; outside it marked
// as the call tree marks its rows there, "◂ −50 ms" before the start and "+2.54 s ▸" after the
// end. A clock behind or a record written late reads as it is, never folded into the window; a
// record without a time reads "—".
export function offset(at: number, trace: { start: number; duration: number }): string {
  if (!(at > 0)) return "—"; // no time recorded
  const d = at - trace.start;
  if (d < 0) return `◂ −${duration(-d)}`;
  if (d > trace.duration) return `+${duration(d)} ▸`;
  return `+${duration(d)}`;
}

export function RowBadge({ row }: { row: RelatedRow }) {
  if (row.method) return <MethodBadge method={row.method} />;
  return <KindBadge kind={/^GraphQL /.test(row.name) ? "graphql" : row.kind} />;
}

export function RelatedLink({ row, from }: { row: RelatedRow; from?: string }) {
  const state = row.task_state ? row.task_state.toLowerCase() : row.http_status != null ? String(row.http_status) : row.status;
  return (
    <a class="related-row" href={formatRoute({ name: "trace", id: row.id, from })}>
      <RowBadge row={row} />
      <span class="cut mono" title={clip(row.path ?? row.name)}>{row.path ?? row.name}</span>
      <span class={`muted small ${state === "error" || state === "failure" ? "danger-text" : ""}`}>{state}</span>
      <span class="num small">{duration(row.duration)}</span>
      <IssueBadges kinds={row.issue_kinds} />
      <time class="muted small" dateTime={new Date(row.start / 1000).toISOString()} title={exactTime(row.start)}>{age(row.start)}</time>
    </a>
  );
}
