// A calls section: every call of one call system, grouped by statement, with summary cards. A row
// opens in place with the whole statement and the requests that made it.
import { useMemo } from "preact/hooks";
import { navigate, openInPlace, useApi } from "../hooks";
import type { CallGroup, CallsSummary } from "../list-types";
import {
  REPEATED_FROM, callsEmptyText, callsEmptyTitle, hitRate, hitsOfText, inRequests, latestText, perCallText, showWithText,
  upToText,
} from "../list-texts";
import { replaceChips, withService } from "../query";
import { formatRoute } from "../routes";
import { callSection, callSystem, filter, type CallSystem } from "../sections";
import { useShared } from "../state";
import { average, count, duration, exactTime, percent, shortCount } from "../format";
import { MethodBadge } from "../components/badges";
import { CopyButton } from "../components/copy";
import { Empty } from "../components/empty";
import { FilterBar } from "../components/filters";
import { SearchBox } from "../components/search-box";
import { OpenRow } from "../components/open-row";
import { Cut, Num, Th } from "../components/table";
import { Card } from "./overview";
import { apartLabels, type ApartLabel } from "../apart";
import { SectionHeader } from "./grouped";

// The system as the store writes it into the calls: http.client is "http".
export const storedSystem = (section: string) => (section === "http.client" ? "http" : section);

const VIA: Record<string, string> = { direct: "Direct", cache: "Cache", task: "Task queue" };
const oneLine = (text: string) => text.replace(/\s+/g, " ").trim();
// The characters of what tells a row apart, before its name.
const APART_CHARS = 32;

// The trace tab that lists a call of this system.
const TAB: Record<string, string> = { sql: "sql", cache: "cache", http: "http" };

// What a row reads as: HTTP calls by method, host and path; SQL by its fingerprint, which it groups
// by (the statement as sent is in the details); others by their operation and template.
function callText(group: CallGroup): string {
  if (group.family === "http") return `${group.target ?? ""}${group.template ?? ""}`;
  const main = group.family === "sql"
    ? oneLine(group.template || group.statement || group.name || group.key)
    : [group.op, group.template || group.statement || group.name].filter(Boolean).join(" ");
  return main || group.key;
}

// Rows that would read alike (one statement from one line of code on two databases) show first
// what tells them apart: where the calls went, then how.
const CALL_FACTS: ((g: CallGroup) => string)[] = [
  (g) => g.target ?? "", (g) => g.vendor ?? "", (g) => (g.via ? VIA[g.via] ?? g.via : ""), (g) => g.key,
];
const callShown = (g: CallGroup) => `${g.family === "http" ? g.op ?? "" : ""}\u0000${callText(g)}\u0000${g.origin ?? ""}`;

function CallName({ group, apart }: { group: CallGroup; apart: ApartLabel }) {
  const origin = group.origin ? <span class="call-origin mono muted"><Cut text={group.origin} /></span> : null;
  const told = apart.text ? <span class="apart mono" title={apart.whole}>{apart.text}</span> : null;
  return (
    <span class="call-name">
      <span class="call-main">
        {group.family === "http" && <MethodBadge method={group.op} />}{told}<Cut class="mono" text={callText(group)} />
      </span>
      {origin}
    </span>
  );
}

function CallDetail({ group, system, from, columns }: { group: CallGroup; system: CallSystem; from: string; columns: number }) {
  const sql = group.family === "sql";
  const statement = group.statement ?? group.template ?? "";
  const facts: [string, string | null][] = [
    ["Target", group.target], ["Operation", group.op], ["Template", sql ? null : group.template],
    ["Vendor", group.vendor], ["Via", group.via ? VIA[group.via] ?? group.via : null], ["Code", group.origin],
    ["Last call", group.last_seen ? exactTime(group.last_seen) : null], ["Key", group.key],
  ];
  return (
    <tr class="detail-row">
      <td colSpan={columns}>
        <div class="detail">
          {statement && (
            <div class="statement">
              <pre class="code">{statement}</pre>
              <CopyButton text={statement} label="Copy the statement" />
            </div>
          )}
          <dl class="facts">
            {facts.filter(([, v]) => v).map(([k, v]) => (
              <div key={k}><dt>{k}</dt><dd class="mono">{v}</dd></div>
            ))}
          </dl>
          <div class="detail-actions">
            <a class="button" href={formatRoute({ name: "section", section: "traces", q: filter("call", group.key) })}>
              {showWithText(group.traces, system.one)}
            </a>
            {group.sample_trace && (
              <a class="button" href={formatRoute({ name: "trace", id: group.sample_trace, from, span: group.sample_span ?? undefined,
                                                   tab: TAB[storedSystem(system.system)] ?? "tree" })}>
                {latestText(system.one)}
              </a>
            )}
          </div>
        </div>
      </td>
    </tr>
  );
}

function SummaryCards({ summary, cache, onFailed }: { summary: CallsSummary; cache: boolean; onFailed: () => void }) {
  const gets = (summary.hits ?? 0) + (summary.misses ?? 0);
  return (
    <div class="cards">
      <Card label="Calls" value={shortCount(summary.calls)} title={count(summary.calls)} sub={inRequests(summary.traces)} />
      <Card label="Time" value={duration(summary.total)} sub={perCallText(summary.p95)} />
      <Card label="Per request" value={summary.traces ? average(summary.calls / summary.traces) : "—"} sub={upToText(summary.most_per_trace)} />
      <Card label="Failed" value={count(summary.errors)} sub={percent(summary.errors, summary.calls)} onClick={onFailed} />
      {cache && <Card label="Hit rate" value={hitRate(summary.hits, summary.misses)} sub={hitsOfText(summary.hits ?? 0, gets)} />}
    </div>
  );
}

export function CallsView({ system, query, open }: { system: string; query: string; open?: string }) {
  const { counts, service } = useShared();
  const known = counts?.sections.systems.find((s) => callSection(s.system) === system);
  const info = callSystem(system, known?.family, known?.label);
  const family = known?.family || info.family;
  const params = { system: storedSystem(system), q: withService(query, service) };
  const summary = useApi<CallsSummary>("calls/summary", params);
  const list = useApi<{ calls: CallGroup[] }>("calls", params);
  const here = formatRoute({ name: "section", section: `calls/${system}`, q: query || undefined });
  const setQuery = (q: string) => navigate({ name: "section", section: `calls/${system}`, q: q || undefined }, true);
  const toggle = (key: string) =>
    openInPlace({ name: "section", section: `calls/${system}`, q: query || undefined, open: open === key ? undefined : key });
  const rows = list.data?.calls ?? null;
  const searchError = list.error?.kind === "search" ? list.error.message : summary.error?.kind === "search" ? summary.error.message : null;
  const redis = family === "redis";
  const cache = family === "cache";
  const columns = 7 + (redis || cache ? 1 : 0);
  const maxTotal = Math.max(0, ...(rows ?? []).map((r) => r.total));
  const apart = useMemo(() => apartLabels(rows ?? [], callShown, CALL_FACTS, APART_CHARS), [rows]);
  return (
    <div class="page">
      <SectionHeader title={info.label} description={info.description} auto={false} />
      <SearchBox page="calls" query={query} onQuery={setQuery} example={info.ops.length ? `op:${info.ops[0]}` : "failed:true"}
                 error={searchError} shown={searchError ? null : rows?.length ?? null} label={`Search ${info.label}`} />
      <FilterBar view={`calls/${system}`} family={family} query={query} onQuery={setQuery} />
      {!searchError && summary.data && summary.data.calls > 0 && (
        <SummaryCards summary={summary.data} cache={cache} onFailed={() => setQuery(replaceChips(query, ["failed"], ["failed:true"]))} />
      )}
      {!searchError && rows && (rows.length === 0
        ? <Empty icon={`calls/${system}`} title={callsEmptyTitle(info, query !== "")} text={callsEmptyText(info, query !== "")} />
        : (
          <table class="table calls-table" aria-label={info.label}>
            <thead>
              <tr>
                <Th>Name</Th><Th num>Calls</Th><Th num>Requests</Th><Th num>Max / request</Th><Th num>Failed</Th>
                {redis && <Th>Via</Th>}{cache && <Th num>Hit rate</Th>}<Th num>Total time</Th><Th num>Slowest</Th>
              </tr>
            </thead>
            <tbody>
              {/* A flat list of keyed rows: arrays of a row and its details are matched by place, so a row
                  added above would draw every row anew, losing the focus and the place. */}
              {rows.flatMap((g, i) => {
                const opened = open === g.key;
                const href = formatRoute({ name: "section", section: `calls/${system}`, q: query || undefined, open: opened ? undefined : g.key });
                return [
                  <OpenRow key={g.key} rowKey={g.key} open={opened} onToggle={() => toggle(g.key)}
                           tone={g.errors ? "error" : g.most_per_trace >= REPEATED_FROM ? "warning" : ""}>
                    <td class="name-cell"><a href={href} class="row-link" onClick={(e) => { e.preventDefault(); toggle(g.key); }}><CallName group={g} apart={apart[i]} /></a></td>
                    <Num value={g.calls} text={count(g.calls)} />
                    <Num value={g.traces} text={count(g.traces)} />
                    <td class="num">
                      {g.most_per_trace >= REPEATED_FROM && (
                        <span class="badge warning repeated" title="Several times in one request: an N+1, or a duplicate">Repeated</span>
                      )}
                      {count(g.most_per_trace)}
                    </td>
                    <Num value={g.errors} text={count(g.errors)} />
                    {redis && <td>{g.via ? VIA[g.via] ?? g.via : <span class="muted">—</span>}</td>}
                    {cache && <td class="num">{hitRate(g.hits, g.misses)}</td>}
                    <td class="num bar-cell">{duration(g.total)}<span class="bar" style={{ width: `${maxTotal ? Math.max(2, (100 * g.total) / maxTotal) : 0}%` }} /></td>
                    <Num value={g.slowest} text={duration(g.slowest)} />
                  </OpenRow>,
                  opened && <CallDetail key={`${g.key}-detail`} group={g} system={info} from={here} columns={columns} />,
                ];
              })}
            </tbody>
          </table>
        ))}
    </div>
  );
}
