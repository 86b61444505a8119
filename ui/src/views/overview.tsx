// The overview block of a grouped section: cards, two charts and the slowest and failing groups
// over the section's traces that match the search. It can be folded.
import { useState } from "preact/hooks";
import { apiKey, useApi } from "../hooks";
import { localIso, operationsFilter, replaceChips, tokenize, withService } from "../query";
import { formatRoute } from "../routes";
import type { GroupedSection } from "../sections";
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

function GroupList({ title, rows, empty, section, period, metric }: {
  title: string; rows: OverviewGroup[]; empty: string; section: GroupedSection; period: string;
  metric: (r: OverviewGroup) => string;
}) {
  return (
    <div class="overview-list">
      <h3>{title}</h3>
      {rows.length === 0 ? <p class="muted small">{empty}</p> : (
        <ul>
          {rows.map((r) => {
            const key = overviewKey(section, r);
            return (
              <li key={`${r.kind}-${r.name}`}>
                <a href={formatRoute({ name: "group", section: section.id, key, q: period || undefined })}>
                  <Cut class="mono" text={key} />
                  <span class="muted num">{metric(r)}</span>
                </a>
              </li>
            );
          })}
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
  // The GraphQL page's type: filters are unknown to the traces' search that the overview reads:
  // they become the operation: list of the operations that the page lists for the same search.
  const byType = section.id === "graphql" && tokenize(query).some((t) => t.key === "type");
  const opsParams = { q: withService(query, service), limit: 500 };
  const ops = useApi<{ graphql: GroupRow[] }>(byType ? "graphql" : null, opsParams);
  const names = byType && ops.data && ops.loadedKey === apiKey("graphql", opsParams)
    ? ops.data.graphql.map((r) => r.operation).filter((n): n is string => typeof n === "string")
    : null;
  const scoped = byType ? (names ? replaceChips(query, ["type"], [operationsFilter(names)]) : null) : query;
  const q = withService(`${section.scope} ${scoped ?? ""}`.trim(), service);
  // Until the type's operations are known there is nothing to ask; the figures shown stay.
  const { data, error: overviewError } = useApi<Overview>(scoped === null ? null : "traces/overview",
                                                          { q, group: section.id === "endpoints" ? "endpoint" : "operation" });
  const error = byType && ops.error?.kind === "search" ? ops.error : overviewError;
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
            <span>{percent(s.errors, n)} errors</span>
            <span>p95 {duration(s.p95)}</span>
            <span>{count(s.slow)} slow</span>
          </span>
        )}
        {open && s && (
          <span class="muted small overview-range" title={`${exactTime(s.first_seen)} – ${exactTime(s.last_seen)}`}>
            {timeRange(s.first_seen, s.last_seen)}
          </span>
        )}
      </div>
      {open && (
        <>
          <div class="cards">
            <Card label={section.noun} value={s ? shortCount(n) : "—"} title={count(n)} sub={s ? `${count(s.with_issues)} with issues` : undefined} />
            <Card label="Errors" value={s ? percent(s.errors, n) : "—"} sub={s ? `${count(s.errors)} of ${count(n)}` : undefined}
                  onClick={() => add("has:error")} />
            <Card label={`Slow ≥ ${duration(threshold)}`} value={s ? count(s.slow) : "—"}
                  onClick={() => add(`duration>${Math.round(threshold / 1000)}ms`)} />
            <Card label="p50" value={s ? duration(s.p50) : "—"} />
            <Card label="p95" value={s ? duration(s.p95) : "—"} />
            <Card label="p99" value={s ? duration(s.p99) : "—"} sub={s ? `max ${duration(s.max)}` : undefined} />
            <Card label="Avg queries" value={s ? average(s.avg_queries) : "—"} sub={s ? `DB ${duration(s.avg_db_time)} avg` : undefined} />
          </div>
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
          <div class="overview-lists">
            <GroupList title={`Slowest ${groups}`} rows={data?.slowest ?? []} empty={`No ${nouns} yet.`}
                       section={section} period={period} metric={(r) => `p95 ${duration(r.p95)}`} />
            <GroupList title={`Failing ${groups}`} rows={data?.failing ?? []} empty="No errors in this range."
                       section={section} period={period} metric={(r) => `${count(r.errors)} of ${count(r.calls)}`} />
          </div>
        </>
      )}
    </section>
  );
}
