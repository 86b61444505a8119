// Logs: log records of every request, task and job, newest first. A row opens in place with the
// whole message, its exception and attributes, and buttons that narrow the list to its request,
// logger, path or user.
import { useRef, useState } from "preact/hooks";
import { openInPlace } from "../hooks";
import type { LogRow } from "../list-types";
import { useSectionList } from "../paged";
import { replaceChips } from "../query";
import { formatRoute } from "../routes";
import { EXAMPLES, filter } from "../sections";
import { dayText, exactTime } from "../format";
import { KindBadge, MethodBadge } from "../components/badges";
import { CopyButton } from "../components/copy";
import { Fact } from "../components/facts";
import { Empty } from "../components/empty";
import { FilterBar } from "../components/filters";
import { LoadOlder } from "../components/load-older";
import { OpenRow } from "../components/open-row";
import { SearchBox } from "../components/search-box";
import { Cut, Th } from "../components/table";
import { memoRow } from "../components/memo-row";
import { ListPage } from "./list-page";

const timeFormat = new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit", second: "2-digit" });

// Log times to the second; a record of another day also names its day.
export function logTime(us: number, nowMs = Date.now()): string {
  const d = new Date(us / 1000);
  const time = timeFormat.format(d);
  return d.toDateString() === new Date(nowMs).toDateString() ? time : `${dayText(us)}, ${time}`;
}

export const levelTone = (level: string): "error" | "warning" | "" => {
  const l = level.toLowerCase();
  return l === "error" || l === "critical" ? "error" : l === "warning" ? "warning" : "";
};

const text = (v: unknown) => (typeof v === "string" ? v : v === null || v === undefined ? "" : JSON.stringify(v));
// Attribute keys that the logs page can filter by: extra.* in the search language's key form.
const FILTERABLE = /^extra\.[a-z0-9_.]+$/;

export function Request({ row }: { row: Pick<LogRow, "method" | "path" | "trace_kind" | "trace_name"> }) {
  if (row.method) return <><MethodBadge method={row.method} /> <Cut class="mono" text={row.path ?? row.trace_name} /></>;
  return <><KindBadge kind={row.trace_kind} /> <Cut class="mono" text={row.trace_name} /></>;
}

function LogDetail({ row, from, narrow }: { row: LogRow; from: string; narrow: (key: string, value: string) => void }) {
  const attrs = row.attrs && typeof row.attrs === "object" && !Array.isArray(row.attrs) ? Object.entries(row.attrs) : [];
  const by = (name: string, key: string, value: string) => ({ label: `Show logs with ${name} = ${value}`, apply: () => narrow(key, value) });
  const request = row.method ? `${row.method} ${row.path ?? ""}`.trim() : row.trace_name;
  return (
    <div class="detail">
      <div class="detail-actions">
        <span class="muted">Show logs from</span>
        <button type="button" onClick={() => narrow("trace", row.trace_id)}>this request</button>
        <button type="button" onClick={() => narrow("logger", row.logger)}>this logger</button>
        {row.path && <button type="button" onClick={() => narrow("path", row.path as string)}>this path</button>}
        {row.user_id && <button type="button" onClick={() => narrow("user", row.user_id as string)}>this user</button>}
        <a class="button" href={formatRoute({ name: "trace", id: row.trace_id, from, tab: "logs" })}>Open request</a>
      </div>
      <div class="statement">
        <pre class="code message">{row.message}</pre>
        <CopyButton text={row.message} label="Copy the message" />
      </div>
      {row.exception && <pre class="code exception">{row.exception}</pre>}
      <dl class="facts">
        {row.service && <Fact name="app" value={row.service} filter={by("app", "service", row.service)} />}
        <Fact name="request" value={request} filter={row.path ? by("path", "path", row.path) : undefined} />
        {row.user_id && <Fact name="user" value={row.user_id} filter={by("user", "user", row.user_id)} />}
        <Fact name="trace_id" value={row.trace_id} />
        <Fact name="logger" value={row.logger} />
        <Fact name="level" value={row.level} />
        <Fact name="time" value={exactTime(row.time)} />
        {attrs.map(([k, v]) => (
          <Fact key={k} name={k} value={text(v)} filter={FILTERABLE.test(k) ? by(k, k, text(v)) : undefined} />
        ))}
      </dl>
    </div>
  );
}

interface RowProps {
  row: LogRow;
  opened: boolean;
  here: string; // the list's fragment, which the trace links go back to
  toggle: (id: string) => void;
  narrow: (key: string, value: string) => void;
}

// A record and, opened, its details. A record never changes once stored: it is drawn again only
// when it opens or closes, or the list's fragment changes.
const LogRowView = memoRow(({ row: r, opened, here, toggle, narrow }: RowProps) => {
  const id = String(r.id);
  const tone = levelTone(r.level);
  return (
    <>
      <OpenRow rowKey={id} open={opened} onToggle={() => toggle(id)} tone={tone}>
        <td class="num time-cell"><time dateTime={new Date(r.time / 1000).toISOString()} title={exactTime(r.time)}>{logTime(r.time)}</time></td>
        <td><span class={`badge level ${tone === "error" ? "danger" : tone === "warning" ? "warning" : "muted"}`}>{r.level}</span></td>
        <td class="message-cell"><Cut text={r.message} /></td>
        <td class="logger-cell"><Cut class="mono" text={r.logger} /></td>
        <td class="request-cell">
          <a class="row-link" href={formatRoute({ name: "trace", id: r.trace_id, from: here, tab: "logs" })}><Request row={r} /></a>
        </td>
      </OpenRow>
      {opened && <tr class="detail-row"><td colSpan={5}><LogDetail row={r} from={here} narrow={narrow} /></td></tr>}
    </>
  );
}, (a, b) => a.row.id === b.row.id && a.opened === b.opened && a.here === b.here);

export function LogsView({ query, open }: { query: string; open?: string }) {
  const { paged, searchError, rows, setQuery } = useSectionList<LogRow>("logs", "logs", "logs", query, (r) => String(r.id));
  const here = formatRoute({ name: "section", section: "logs", q: query || undefined });
  // The rows keep the first handlers, which act on the current query and opened row.
  const latest = useRef({ query, open, setQuery });
  latest.current = { query, open, setQuery };
  const [toggle] = useState(() => (id: string) => {
    const { query: q, open: o } = latest.current;
    openInPlace({ name: "section", section: "logs", q: q || undefined, open: o === id ? undefined : id });
  });
  const [narrow] = useState(() => (key: string, value: string) =>
    latest.current.setQuery(replaceChips(latest.current.query, [key], [filter(key, value)])));
  return (
    <ListPage id="logs">
      <SearchBox page="logs" query={query} onQuery={setQuery} example={EXAMPLES.logs} error={searchError}
                 shown={rows?.length ?? null} label="Search Logs" />
      <FilterBar view="logs" query={query} onQuery={setQuery} />
      {rows && (rows.length === 0
        ? (query
          ? <Empty icon="logs" title="No log records match" text="Records from requests, tasks and jobs are searchable here." />
          : <Empty icon="logs" title="No log records yet" text="Records from requests, tasks and jobs show up here." />)
        : (
          <>
            <table class="table logs-list" aria-label="Logs">
              <thead><tr><Th>Time</Th><Th>Level</Th><Th>Message</Th><Th>Logger</Th><Th>Request</Th></tr></thead>
              <tbody>
                {rows.map((r) => (
                  <LogRowView key={r.id} row={r} opened={open === String(r.id)} here={here} toggle={toggle} narrow={narrow} />
                ))}
              </tbody>
            </table>
            <LoadOlder paged={paged} label="Load older logs" />
          </>
        ))}
    </ListPage>
  );
}
