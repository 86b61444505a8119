// The columns of each grouped section's list: one row per group, opening its group page.
import type { JSX } from "preact";
import { formatRoute } from "../routes";
import type { GroupedId } from "../sections";
import { filter } from "../sections";
import type { GroupRow } from "../types";
import { age, average, count, duration, exactTime, plural } from "../format";
import { MethodBadge } from "../components/badges";
import { BarCell, Cut, LinkRow, Num } from "../components/table";

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const text = (v: unknown) => (v === null || v === undefined ? "" : String(v));
const list = (v: unknown) => (Array.isArray(v) ? v.map(String) : []);

export function groupKey(section: GroupedId, row: GroupRow): string {
  switch (section) {
    case "endpoints": return `${text(row.method)} ${text(row.route)}`;
    case "graphql": return text(row.operation);
    case "tasks": return text(row.task);
    case "websockets": return text(row.consumer);
    case "jobs": return text(row.job);
    case "rpc": return text(row.rpc);
  }
}

const Last = ({ us }: { us: unknown }) => (
  <td class="num"><time dateTime={new Date(num(us) / 1000).toISOString()} title={num(us) ? exactTime(num(us)) : ""}>{age(num(us))}</time></td>
);
const Dur = ({ us }: { us: unknown }) => <td class="num">{us === null || us === undefined ? <span class="muted">—</span> : duration(num(us))}</td>;
const Avg = ({ v }: { v: unknown }) => <Num value={num(v)} text={average(num(v))} />;
const Count = ({ v }: { v: unknown }) => <Num value={num(v)} text={count(num(v))} />;
const TASK_SYSTEMS: Record<string, string> = { celery: "Celery", django: "Django Tasks" };

interface Columns {
  headers: [string, boolean][]; // label, numeric
  cells: (row: GroupRow, link: JSX.Element, max: number) => JSX.Element;
  name: (row: GroupRow) => JSX.Element; // the first cell's link text
}

const COLUMNS: Record<GroupedId, Columns> = {
  endpoints: {
    headers: [["Endpoint", false], ["Calls", true], ["p50", true], ["p95", true], ["Queries / call", true], ["With issues", true], ["Errors", true], ["Last", true]],
    name: (r) => <><MethodBadge method={text(r.method)} /> <Cut class="mono" text={text(r.route)} /></>,
    cells: (r, link, max) => (
      <>
        <td class="name-cell">
          {link}
          {num(r.graphql_operations) > 0 && (
            <a class="chip-link" href={formatRoute({ name: "section", section: "graphql", q: filter("route", text(r.route)) })}>
              GraphQL · {plural(num(r.graphql_operations), "operation", "operations")}
            </a>
          )}
        </td>
        <Count v={r.calls} /><Dur us={r.p50} /><BarCell value={num(r.p95)} max={max} text={duration(num(r.p95))} />
        <Avg v={r.avg_queries} /><Count v={r.with_issues} /><Count v={r.errors} /><Last us={r.last_seen} />
      </>
    ),
  },
  graphql: {
    headers: [["Type", false], ["Operation name", false], ["Calls", true], ["Errors", true], ["p95", true], ["p50", true], ["Queries / call", true], ["Last", true]],
    name: (r) => <span class="badge kind">{text(r.type) || "—"}</span>,
    cells: (r, link, max) => (
      <>
        <td class="type-cell text-cell">{link}</td>
        <td class="name-cell">{r.name ? <Cut class="mono" text={text(r.name)} /> : <span class="muted">anonymous</span>}</td>
        <Count v={r.calls} /><Count v={r.errors} /><BarCell value={num(r.p95)} max={max} text={duration(num(r.p95))} />
        <Dur us={r.p50} /><Avg v={r.avg_queries} /><Last us={r.last_seen} />
      </>
    ),
  },
  tasks: {
    headers: [["Task", false], ["System", false], ["Runs", true], ["Failed", true], ["Retried", true], ["p95", true], ["Queue wait p95", true], ["Queues", false], ["Last", true]],
    name: (r) => <Cut class="mono" text={text(r.task)} />,
    cells: (r, link, max) => (
      <>
        <td class="name-cell">{link}</td>
        <td class="text-cell"><Cut text={TASK_SYSTEMS[text(r.system)] ?? text(r.system)} /></td>
        <Count v={r.runs} /><Count v={r.failures} /><Count v={r.retries} />
        <BarCell value={num(r.p95)} max={max} text={duration(num(r.p95))} />
        <td class="num">{r.wait_p95 === null || r.wait_p95 === undefined ? <span class="muted">eager</span> : duration(num(r.wait_p95))}</td>
        <td class="text-cell"><Cut class="mono" text={list(r.queues).join(", ")} /></td>
        <Last us={r.last_seen} />
      </>
    ),
  },
  websockets: {
    headers: [["Consumer", false], ["Connections", true], ["Received", true], ["From layer", true], ["Errors", true], ["Handler p95", true], ["Paths", false], ["Last", true]],
    name: (r) => <Cut class="mono" text={text(r.consumer)} />,
    cells: (r, link, max) => (
      <>
        <td class="name-cell">{link}</td>
        <Count v={r.connections} /><Count v={r.received} /><Count v={r.delivered} /><Count v={r.errors} />
        <BarCell value={num(r.p95)} max={max} text={duration(num(r.p95))} />
        <td class="text-cell"><Cut class="mono" text={list(r.paths).join(", ")} /></td>
        <Last us={r.last_seen} />
      </>
    ),
  },
  jobs: {
    headers: [["Job", false], ["Source", false], ["Runs", true], ["Failed", true], ["p95", true], ["Queries / run", true], ["Last", true]],
    name: (r) => <Cut class="mono" text={text(r.job)} />,
    cells: (r, link, max) => (
      <>
        <td class="name-cell">{link}</td>
        <td class="mono text-cell">{text(r.source) === "custom" ? "quillbrook.trace" : "manage.py"}</td>
        <Count v={r.runs} /><Count v={r.failures} />
        <BarCell value={num(r.p95)} max={max} text={duration(num(r.p95))} />
        <Avg v={r.avg_queries} /><Last us={r.last_seen} />
      </>
    ),
  },
  rpc: {
    headers: [["Method", false], ["System", false], ["Calls", true], ["Failed", true], ["p95", true], ["Queries / call", true], ["Last", true]],
    name: (r) => <Cut class="mono" text={text(r.rpc)} />,
    cells: (r, link, max) => (
      <>
        <td class="name-cell">{link}</td>
        <td class="text-cell">{r.system ? <Cut text={text(r.system)} /> : <span class="muted">—</span>}</td>
        <Count v={r.calls} /><Count v={r.failures} />
        <BarCell value={num(r.p95)} max={max} text={duration(num(r.p95))} />
        <Avg v={r.avg_queries} /><Last us={r.last_seen} />
      </>
    ),
  },
};

export const columnHeaders = (section: GroupedId) => COLUMNS[section].headers.map(([l]) => l);

export function GroupTable({ section, rows, period }: { section: GroupedId; rows: GroupRow[]; period: string }) {
  const cols = COLUMNS[section];
  const max = Math.max(0, ...rows.map((r) => num(r.p95)));
  return (
    <table class="table" aria-label="Groups">
      <thead>
        <tr>{cols.headers.map(([label, isNum]) => <th scope="col" class={isNum ? "num" : ""}>{label}</th>)}</tr>
      </thead>
      <tbody>
        {rows.map((r) => {
          const key = groupKey(section, r);
          const href = formatRoute({ name: "group", section, key, q: period || undefined });
          const failed = num(r.errors) + num(r.failures) > 0;
          return (
            <LinkRow key={key} href={href} tone={failed ? "error" : num(r.with_issues) ? "warning" : ""}>
              {cols.cells(r, <a href={href} class="row-link">{cols.name(r)}</a>, max)}
            </LinkRow>
          );
        })}
      </tbody>
    </table>
  );
}
