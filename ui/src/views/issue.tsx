// The page of one issue ("#/issue/{fingerprint}"): what it is, where it happens, how often, and the
// requests it happened in, over the period the user came with.
import { useApi } from "../hooks";
import type { IssueDetail } from "../list-types";
import { errorTitleParts, issueSummaryLine } from "../list-texts";
import { periodText, withService } from "../query";
import { formatRoute } from "../routes";
import { issueKindLabel } from "../sections";
import { useShared } from "../state";
import { age, exactTime } from "../format";
import { CallsChart } from "../components/charts";
import { Empty } from "../components/empty";
import { RefreshControl } from "../components/refresh";
import { Cut } from "../components/table";
import { TraceName, TracesTable, traceFailed } from "../components/traces-table";
import { StatusBadge } from "../components/badges";
import { duration } from "../format";
import { TraceInline } from "./trace";

export function IssueView({ fingerprint, in: inList, q }: { fingerprint: string; in?: string; q?: string }) {
  const { service } = useShared();
  const period = q ?? "";
  const { data, error } = useApi<IssueDetail>("issues/detail", { fingerprint, q: withService(period, service) });
  const isError = data ? data.kind === "error" : inList === "errors";
  const list = isError ? "errors" : "issues";
  const here = formatRoute({ name: "issue", fingerprint, in: inList, q: q || undefined });
  if (error?.kind === "notfound") {
    return (
      <div class="page">
        <Empty icon={list} title="Issue not found" text="It may have been dropped with old traces.">
          <a href={`#/${list}`}>Back to issues</a>
        </Empty>
      </div>
    );
  }
  const crumbs = (
    <nav class="crumbs" aria-label="Breadcrumb">
      <a href={formatRoute({ name: "section", section: list })}>{isError ? "Errors" : "Issues"}</a>
      <span aria-hidden="true">/</span>
      {data && <Cut text={data.title} />}
    </nav>
  );
  const head = (
    <header class="page-head">
      <div>{crumbs}</div>
      <RefreshControl />
    </header>
  );
  if (!data) {
    return (
      <div class="page">
        {head}
        {error && error.kind !== "unreachable" && <p class="search-error" role="alert">{error.message}</p>}
      </div>
    );
  }
  const series = Array.isArray(data.series) ? data.series : [];
  const traces = Array.isArray(data.traces) ? data.traces : [];
  const requests = series.length ? series.reduce((n, b) => n + (b.calls || 0), 0) : traces.length;
  const [type, message] = isError ? errorTitleParts(data.title) : [data.title, ""];
  const endpoints = Array.isArray(data.endpoints) ? data.endpoints.map(String) : [];
  const latest = traces[0];
  const tab = isError ? "error" : "issues";
  return (
    <div class="page issue-page">
      {head}
      <div class="issue-head">
        <p class="issue-meta">
          <span class={`badge issue ${isError ? "danger" : "warning"}`}>{issueKindLabel(data.kind)}</span>
          <span class="muted" title={`${exactTime(data.first_seen)} – ${exactTime(data.last_seen)}`}>
            {issueSummaryLine(data.occurrences, requests, age(data.first_seen), age(data.last_seen))}
          </span>
        </p>
        <h1 class="issue-title">{isError ? <><strong>{type}</strong>{message && <span class="issue-message">: {message}</span>}</> : data.title}</h1>
        {data.culprit && <p class="mono culprit">{data.culprit}</p>}
      </div>
      {data.hint && (
        <div class="hint-card" role="note">
          <span class="card-label">How to fix it</span>
          <p>{data.hint}</p>
        </div>
      )}
      <div class="group-bar">
        <span class="muted">
          Period: {periodText(period)}
          {period && <> · <a href={formatRoute({ name: "issue", fingerprint, in: inList })}>All time</a></>}
        </span>
      </div>
      <div class="issue-grid">
        <figure class="chart-box">
          <figcaption>Events over time</figcaption>
          {series.length ? <CallsChart series={series} noun="Events" /> : <p class="muted small">No events in this period.</p>}
        </figure>
        <section class="issue-endpoints">
          <h2>Endpoints</h2>
          {endpoints.length === 0 ? <p class="muted small">No endpoint: it happened outside HTTP requests.</p> : (
            <ul class="plain-list">
              {endpoints.map((e) => (
                <li key={e}>
                  <a href={formatRoute({ name: "group", section: "endpoints", key: e, q: period || undefined })}><Cut class="mono" text={e} /></a>
                </li>
              ))}
            </ul>
          )}
        </section>
      </div>
      <section class="latest">
        <h2>Latest occurrence</h2>
        {latest ? (
          <div class={`latest-card ${traceFailed(latest) ? "tone-error" : "tone-warning"}`}>
            <span class="latest-name"><TraceName t={latest} /></span>
            <StatusBadge row={latest} />
            <span class="muted num">{duration(latest.duration)}</span>
            <time class="muted" dateTime={new Date(latest.start / 1000).toISOString()} title={exactTime(latest.start)}>{age(latest.start)}</time>
            <a class="button" href={formatRoute({ name: "trace", id: latest.id, from: here, tab })}>Open request →</a>
          </div>
        ) : data.last_trace_id ? (
          <a class="button" href={formatRoute({ name: "trace", id: data.last_trace_id, from: here, tab })}>Open request →</a>
        ) : null}
        {(latest?.id || data.last_trace_id) && <TraceInline key={latest?.id || data.last_trace_id} id={latest?.id || data.last_trace_id} prefer={tab} from={here} />}
      </section>
      <section>
        <h2>Requests <span class="muted">· newest first</span></h2>
        {traces.length ? <TracesTable traces={traces} from={here} label="Requests" />
          : <p class="muted small">None stored in this period.</p>}
      </section>
    </div>
  );
}
