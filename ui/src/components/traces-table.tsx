// The traces table of the search, the calls views, group pages and issue pages. A row opens the
// trace page, which remembers the list it came from.
import { formatRoute } from "../routes";
import type { TraceRow } from "../types";
import { age, count, duration, exactTime } from "../format";
import { useClock } from "../hooks";
import { IssueBadges, KindBadge, MethodBadge, StatusBadge } from "./badges";
import { Cut, LinkRow, Th } from "./table";

export const traceFailed = (t: TraceRow) => t.status === "error" || (t.http_status ?? 0) >= 500 ||
  (t.task_state ?? "").toUpperCase() === "FAILURE";

export function TraceName({ t }: { t: TraceRow }) {
  if (/^GraphQL /i.test(t.name)) return <><span class="badge kind">GQL</span> <Cut class="mono" text={t.name.slice(8)} /></>;
  if (t.method) return <><MethodBadge method={t.method} /> <Cut class="mono" text={t.path ?? t.route ?? t.name} /></>;
  return <><KindBadge kind={t.kind} /> <Cut class="mono" text={t.name} /></>;
}

export function TracesTable({ traces, from, label }: { traces: TraceRow[]; from: string; label: string }) {
  useClock(15000);
  return (
    <table class="table" aria-label={label}>
      <thead>
        <tr><Th>Trace</Th><Th>Status</Th><Th num>Duration</Th><Th num>Queries</Th><Th>Issues</Th><Th num>When</Th></tr>
      </thead>
      <tbody>
        {traces.map((t) => {
          const href = formatRoute({ name: "trace", id: t.id, from });
          return (
            <LinkRow key={t.id} href={href} tone={traceFailed(t) ? "error" : t.issues ? "warning" : ""}>
              <td class="name-cell"><a href={href} class="row-link"><TraceName t={t} /></a></td>
              <td><StatusBadge row={t} /></td>
              <td class="num">{duration(t.duration)}</td>
              <td class="num">{t.queries ? count(t.queries) : <span class="muted">—</span>}</td>
              <td><IssueBadges kinds={t.issue_kinds} /></td>
              <td class="num"><time dateTime={new Date(t.start / 1000).toISOString()} title={exactTime(t.start)}>{age(t.start)}</time></td>
            </LinkRow>
          );
        })}
      </tbody>
    </table>
  );
}
