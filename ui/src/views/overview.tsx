// The overview block of a grouped section: cards, two charts and the slowest and failing groups
// over the section's traces that match the search. It can be folded.
import { useMemo, useState } from "preact/hooks";
import { apiKey, useApi } from "../hooks";
import { localIso, replaceChips, withService } from "../query";
import { apartLabels } from "../apart";
import { listRead, needsGroups, needsRowsOnly, overviewOfRows, tracesSearch } from "../section-search";
import { formatRoute } from "../routes";
import { errorsLabel, type GroupedSection } from "../sections";
import { useShared } from "../state";
import { storage } from "../storage";
import type { GroupRow, Overview, OverviewGroup } from "../types";
import { average, count, duration, exactTime, percent, shortCount, timeRange } from "../format";
import { CallsChart, LatencyChart } from "../components/charts";
import { Cut } from "../components/table";

// The group page key of an overview row.
export function overviewKey(section: GroupedSection, row: OverviewGroup): string {
  switch (section.id) {
    case "endpoints": return row.method && row.route ? `${row.method} ${row.route}` : row.name;
    case "graphql": return row.name.replace(/^GraphQL\s+/i, "");
    case "websockets": return row.view ?? row.name;
    default: return row.name;
  }
}

export function Card({ label, value, sub, title, onClick }: { label: string; value: string; sub?: string; title?: string; onClick?: () => void }) {
  const body = (
    <>
      <span class="card-label">{label}</span>
      <span class="card-value" title={title}>{value}</span>
      {sub && <span class="card-sub">{sub}</span>}
    </>
  );
  return onClick
    ? <button type="button" class="card clickable" onClick={onClick}>{body}</button>
    : <div class="card">{body}</div>;
}

// What a row of the lists is, beyond its group's key: the overview groups by the traces' names, so
// one consumer can stand for several groups (its events or paths), told apart by the rest of the
// name.
const GROUP_FACTS: ((r: { key: string; row: OverviewGroup }) => string)[] = [
  ({ key, row }) => (row.name.startsWith(key) ? row.name.slice(key.length).trim() : row.name),
  ({ row }) => row.kind,
];
const APART_CHARS = 24;

function GroupList({ title, rows, empty, section, period, metric }: {
  title: string; rows: OverviewGroup[]; empty: string; section: GroupedSection; period: string;
  metric: (r: OverviewGroup) => string;
}) {
  const keyed = useMemo(() => rows.map((row) => ({ key: overviewKey(section, row), row })), [rows, section]);
  const apart = useMemo(() => apartLabels(keyed, (r) => r.key, GROUP_FACTS, APART_CHARS), [keyed]);
  return (
    <div class="overview-list">
      <h3>{title}</h3>
      {rows.length === 0 ? <p class="muted small">{empty}</p> : (
        <ul>
          {keyed.map(({ key, row: r }, i) => (
            <li key={`${r.kind}-${r.name}`}>
              <a href={formatRoute({ name: "group", section: section.id, key, q: period || undefined })}>
                <Cut class="mono" text={key} />
                {apart[i].text && <span class="apart mono" title={apart[i].whole}>{apart[i].text}</span>}
                <span class="muted num">{metric(r)}</span>
              </a>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

const PLURAL: Record<string, string> = {
  endpoint: "endpoints", operation: "operations", task: "tasks", consumer: "consumers", job: "jobs", method: "methods",
};

export function OverviewBlock({ section, query, period, onQuery }: {
  section: GroupedSection; query: string; period: string; onQuery: (q: string) => void;
}) {
  const { service } = useShared();
  const [open, setOpen] = useState(storage.overviewOpen());
  // The traces' search lacks some of the section's keys. Those of whole groups (a GraphQL type, a
  // job's source, an RPC system) become the list of the groups that the section's page lists for
  // the same search; with a key that varies within a group (a websocket event) the figures are
  // those of the page's rows.
  const list = listRead(section.id, query);
  const fromRows = needsRowsOnly(section.id, query);
  const rowsParams = { q: withService(list.q, service), limit: 500 };
  const rowsRead = useApi<Record<string, GroupRow[]>>(fromRows || needsGroups(section.id, query) ? section.id : null, rowsParams);
  const rows = rowsRead.data && rowsRead.loadedKey === apiKey(section.id, rowsParams) ? rowsRead.data[section.id] ?? [] : null;
  const traced = fromRows ? null : tracesSearch(section.id, query, rows);
  // Until the groups are known there is nothing to ask; the figures shown stay.
  const traces = useApi<Overview>(traced === null ? null : "traces/overview",
                                  { q: withService(`${section.scope} ${traced ?? ""}`.trim(), service),
                                    group: section.id === "endpoints" ? "endpoint" : "operation" });
  const ofRows = useMemo(() => (fromRows && rows ? overviewOfRows(section.id, list.keep ? rows.filter(list.keep) : rows) : null),
                         [fromRows, rows, query]);
  const data = fromRows ? ofRows : traces.data;
  const error = rowsRead.error?.kind === "search" ? rowsRead.error : fromRows ? null : traces.error;
  const s = data?.summary ?? null;
  const threshold = data?.slow_threshold ?? 500000;
  const nouns = section.noun.toLowerCase();
  const add = (chip: string) => onQuery(`${query} ${chip}`.trim());
  const toggle = () => {
    storage.setOverviewOpen(!open);
    setOpen(!open);
  };
  if (error?.kind === "search") {
    return <div class="overview"><p class="search-error">The overview can't use this search: {error.message}</p></div>;
  }
  const n = s?.calls ?? 0;
  const groups = PLURAL[section.group] ?? section.group;
  return (
    <section class={`overview ${open ? "open" : "folded"}`} aria-label="Overview">
      <div class="overview-head">
        <button type="button" class="fold" aria-expanded={open} onClick={toggle}>
          <span class="caret" aria-hidden="true">{open ? "▾" : "▸"}</span> Overview
        </button>
        {!open && s && (
          <span class="overview-line">
            <span>{count(n)} {nouns}</span>
            <span>{percent(s.errors, n)} {section.errorsAre ?? "errors"}</span>
            <span>p95 {duration(s.p95)}</span>
            <span>{count(s.slow)} slow</span>
          </span>
        )}
        {open && s && Number.isFinite(s.first_seen) && (
          <span class="muted small overview-range" title={`${exactTime(s.first_seen)} – ${exactTime(s.last_seen)}`}>
            {timeRange(s.first_seen, s.last_seen)}
          </span>
        )}
      </div>
      {open && (
        <>
          <div class="cards">
            <Card label={section.noun} value={s ? shortCount(n) : "—"} title={count(n)} sub={s ? `${count(s.with_issues)} with issues` : undefined} />
            <Card label={errorsLabel(section)} value={s ? percent(s.errors, n) : "—"} sub={s ? `${count(s.errors)} of ${count(n)}` : undefined}
                  onClick={() => add("has:error")} />
            <Card label={`Slow ≥ ${duration(threshold)}`} value={s ? count(s.slow) : "—"}
                  onClick={() => add(`duration>${Math.round(threshold / 1000)}ms`)} />
            <Card label="p50" value={s ? duration(s.p50) : "—"} />
            <Card label="p95" value={s ? duration(s.p95) : "—"} />
            <Card label="p99" value={s ? duration(s.p99) : "—"} sub={s && Number.isFinite(s.max) ? `max ${duration(s.max)}` : undefined} />
            <Card label="Avg queries" value={s ? average(s.avg_queries) : "—"} sub={s && Number.isFinite(s.avg_db_time) ? `DB ${duration(s.avg_db_time)} avg` : undefined} />
          </div>
          {fromRows ? (
            <p class="muted small">
              Added up from the list's rows: for this search, calls over time, slow calls and the percentiles of several rows aren't known.
            </p>
          ) : (
            <div class="charts">
              <figure class="chart-box">
                <figcaption>{section.noun} over time</figcaption>
                <CallsChart series={data?.series ?? []} noun={section.noun}
                            onRange={(since, until) => onQuery(replaceChips(query, ["since", "until"],
                              [`since:${localIso(since / 1000)}`, `until:${localIso(until / 1000)}`]))} />
              </figure>
              <figure class="chart-box">
                <figcaption>Latency over time</figcaption>
                <LatencyChart series={data?.series ?? []} />
              </figure>
            </div>
          )}
          <div class="overview-lists">
            <GroupList title={`Slowest ${groups}`} rows={data?.slowest ?? []} empty={`No ${nouns} yet.`}
                       section={section} period={period} metric={(r) => `p95 ${duration(r.p95)}`} />
            <GroupList title={section.errorsAre ? `Failing ${groups} (${section.errorsAre})` : `Failing ${groups}`} rows={data?.failing ?? []} empty="No errors in this range."
                       section={section} period={period} metric={(r) => `${count(r.errors)} of ${count(r.calls)}`} />
          </div>
        </>
      )}
    </section>
  );
}
