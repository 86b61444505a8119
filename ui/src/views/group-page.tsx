// One group of a grouped section ("#/group/endpoints/GET%20%2Fbooks"): its cards, charts, errors and
// issues, and its slowest and most recent traces, over the period the user came with.
import { useApi } from "../hooks";
import { withService } from "../query";
import { periodText } from "../query";
import { formatRoute } from "../routes";
import { GROUPED, errorsLabel, fullGroupFilter, type GroupedId } from "../sections";
import { useShared } from "../state";
import type { GraphqlDetail, IssueSummary, TraceSummary } from "../types";
import { average, clockTime, count, dayText, duration, exactTime, percent, plural, shortCount, shortTime } from "../format";
import { MethodBadge } from "../components/badges";
import { CallsChart, Histogram, LatencyChart } from "../components/charts";
import { Empty } from "../components/empty";
import { RefreshControl } from "../components/refresh";
import { Cut } from "../components/table";
import { TracesTable } from "../components/traces-table";

function IssueList({ title, issues, part, all }: { title: string; issues: IssueSummary[]; part: number; all: number }) {
  return (
    <section class="group-issues">
      <h2>{title} <span class="muted">· in {count(part)} of {count(all)} calls</span></h2>
      {issues.length === 0 ? <p class="muted small">None in these calls.</p> : (
        <ul class="plain-list">
          {issues.map((i) => (
            <li key={i.fingerprint} class={i.kind === "error" ? "tone-error" : "tone-warning"}>
              <a href={formatRoute({ name: "issue", fingerprint: i.fingerprint, in: i.kind === "error" ? "errors" : undefined })}>
                <Cut text={i.title} />
              </a>
              <span class="muted small">{plural(i.calls, "call", "calls")}</span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

// A time that may wrap after its day, never inside its clock time (a narrow card cut "09:49 P…").
function WholeTime({ us }: { us: number }) {
  const clock = clockTime(us);
  return <>{shortTime(us) === clock ? null : <>{dayText(us)}, </>}<span class="whole">{clock}</span></>;
}

export function GroupPage({ section: id, groupKey, period, hash }: { section: GroupedId; groupKey: string; period: string; hash: string }) {
  const section = GROUPED[id];
  const { service } = useShared();
  const graphql = id === "graphql";
  const { data, error } = graphql
    ? useApi<GraphqlDetail>("graphql/detail", { operation: groupKey, service })
    : useApi<TraceSummary>("traces/summary", { q: withService(`${fullGroupFilter(section, groupKey)} ${period}`.trim(), service) });
  const crumbs = (
    <nav class="crumbs" aria-label="Breadcrumb">
      <a href={`#/${id}`}>{section.label}</a> <span aria-hidden="true">/</span> <Cut class="mono" text={groupKey} />
    </nav>
  );
  if (error?.kind === "notfound") {
    return (
      <div class="page">
        {crumbs}
        <Empty icon={id} title={`No calls of ${groupKey}`} text="It has no stored traces yet.">
          <a href={`#/${id}`}>All {section.label}</a>
        </Empty>
      </div>
    );
  }
  const s = data?.summary;
  const blank = groupKey.indexOf(" ");
  const callsQuery = `${section.groupFilter(groupKey)} ${graphql ? "" : period}`.trim();
  const errors = data?.issues.filter((i) => i.kind === "error") ?? [];
  const issues = data?.issues.filter((i) => i.kind !== "error") ?? [];
  const gql = graphql ? (data as GraphqlDetail | null) : null;
  return (
    <div class="page">
      <header class="page-head">
        <div>
          {crumbs}
          <h1 class="group-title">
            {id === "endpoints"
              ? <><MethodBadge method={blank < 0 ? groupKey : groupKey.slice(0, blank)} /> <Cut class="mono" text={blank < 0 ? "" : groupKey.slice(blank + 1)} /></>
              : <><span class="badge kind">{section.badge}</span> <Cut class="mono" text={groupKey} /></>}
          </h1>
        </div>
        <RefreshControl />
      </header>
      <div class="group-bar">
        {s && (
          <a class="button" href={formatRoute({ name: "section", section: id, view: "calls", q: callsQuery })}>
            {s.calls === 1 ? "View the call" : `View all ${count(s.calls)} calls`}
          </a>
        )}
        <span class="muted">
          {graphql
            ? "an operation's detail has no period, so this shows all time"
            : <>Period: {periodText(period)}{period && <> · <a href={formatRoute({ name: "group", section: id, key: groupKey })}>All time</a></>}</>}
        </span>
      </div>
      {error && error.kind !== "unreachable" && <p class="search-error" role="alert">{error.message}</p>}
      {s && data && (
        <>
          <div class="cards">
            <div class="card"><span class="card-label">Calls</span><span class="card-value" title={count(s.calls)}>{shortCount(s.calls)}</span>
              <span class="card-sub" title={exactTime(s.first_seen)}>since <WholeTime us={s.first_seen} /></span></div>
            <div class="card"><span class="card-label">{errorsLabel(section)}</span><span class="card-value">{count(s.errors)}</span>
              <span class="card-sub">{percent(s.errors, s.calls)}</span></div>
            {(["p50", "p75", "p90", "p95"] as const).map((p) => (
              <div class={`card ${p === "p95" && s.p95 > 500000 ? "marked" : ""}`}>
                <span class="card-label">{p}</span><span class="card-value">{duration(s[p])}</span>
              </div>
            ))}
            <div class="card"><span class="card-label">p99</span><span class="card-value">{duration(s.p99)}</span>
              <span class="card-sub">max {duration(s.max)}</span></div>
            <div class="card"><span class="card-label">Avg queries</span><span class="card-value">{average(s.avg_queries)}</span></div>
          </div>
          <div class="charts three">
            <figure class="chart-box"><figcaption>Latency over time</figcaption><LatencyChart series={data.series} /></figure>
            <figure class="chart-box"><figcaption>Calls over time</figcaption><CallsChart series={data.series} noun="Calls" /></figure>
            <figure class="chart-box"><figcaption>Latency distribution</figcaption><Histogram bins={data.histogram} p50={s.p50} p95={s.p95} /></figure>
          </div>
          {gql && (
            <>
              {gql.document != null && (
                <section><h2>Document</h2><pre class="code">{typeof gql.document === "string" ? gql.document : JSON.stringify(gql.document, null, 2)}</pre></section>
              )}
              <section>
                <h2>Resolvers <span class="muted">· your resolvers in this operation, most time first</span></h2>
                {gql.resolvers.length === 0 ? <p class="muted">This operation has no resolver spans.</p> : (
                <table class="table" aria-label="Resolvers">
                  <thead><tr><th>Field</th><th class="num">Runs / call</th><th class="num">Queries / call</th><th class="num">Total time</th><th class="num">p95</th></tr></thead>
                  <tbody>
                    {gql.resolvers.map((r) => {
                      const marked = r.queries_per_call > r.per_call && r.per_call > 1;
                      return (
                        <tr key={r.field} class={marked ? "tone-warning" : ""}>
                          <td class="name-cell">
                            <span class="resolver"><Cut class="mono" text={r.field} />
                              {marked && <span class="badge warning" title="More queries per call than runs: an N+1 in this resolver">N+1</span>}</span>
                          </td>
                          <td class="num">{average(r.per_call)}</td><td class="num">{average(r.queries_per_call)}</td>
                          <td class="num">{duration(r.total)}</td><td class="num">{duration(r.p95)}</td>
                        </tr>
                      );
                    })}
                  </tbody>
                </table>
                )}
              </section>
            </>
          )}
          <div class="two-col">
            <IssueList title="Errors" issues={errors} part={s.errors} all={s.calls} />
            <IssueList title="Issues" issues={issues} part={s.with_issues} all={s.calls} />
          </div>
          <section><h2>Slowest calls</h2><TracesTable traces={data.slowest} from={hash} label="Slowest calls" /></section>
          <section><h2>Recent calls</h2><TracesTable traces={data.recent} from={hash} label="Recent calls" /></section>
        </>
      )}
    </div>
  );
}
