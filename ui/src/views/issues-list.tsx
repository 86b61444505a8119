// Errors and Issues: the issues of the store, most recently seen first; errors are the issues of
// kind error, the rest are what could be better. Each row opens its issue page.
import { useEffect, useMemo, useState } from "preact/hooks";
import { ApiError, getJson, isAbort } from "../api";
import { apartLabels, readAlike, type ApartLabel } from "../apart";
import { ISSUE_FACTS, issueFacts, issueShown } from "../issue-apart";
import { readDoc } from "../trace/doc";
import { navigate, useApi } from "../hooks";
import { errorTitleParts, firstAndMore } from "../list-texts";
import { periodChips } from "./grouped";
import { withService } from "../query";
import { formatRoute } from "../routes";
import { EXAMPLES, issueKindLabel } from "../sections";
import { useShared } from "../state";
import type { IssueRow } from "../types";
import { age, count, exactTime } from "../format";
import { Empty } from "../components/empty";
import { FilterBar } from "../components/filters";
import { SearchBox } from "../components/search-box";
import { Cut, LinkRow, Th } from "../components/table";
import { ListPage } from "./list-page";

const EMPTY = {
  errors: ["No errors yet", "Exceptions from requests, tasks and jobs show up here, grouped by where they happen."],
  issues: ["No issues found", "N+1 queries, duplicate and slow SQL, transaction and htmx mistakes show up here."],
};

export function IssueTitle({ kind, title }: { kind: string; title: string }) {
  if (kind !== "error") return <Cut text={title} />;
  const [type, message] = errorTitleParts(title);
  return <span class="cut" title={title}><strong>{type}</strong>{message && <>: {message}</>}</span>;
}

const When = ({ us }: { us: number }) => (
  <td class="num"><time dateTime={new Date(us / 1000).toISOString()} title={exactTime(us)}>{age(us)}</time></td>
);

// The facts of issues read from their latest traces, by trace and fingerprint ([] when the trace
// is gone), kept while the page lives: a trace read once is not read again at each refresh.
const FACTS = new Map<string, string[]>();
const KEPT = 500;
// At most this many traces are read for one list: its alike rows are few, and the rest wait for
// the next refresh.
const READS = 24;
const APART_CHARS = 40;
const factsKey = (i: IssueRow) => `${i.last_trace_id}|${i.fingerprint}`;

// What tells each row apart from the rows that read alike, once their traces are read.
function useApart(rows: IssueRow[] | null): ApartLabel[] {
  const [read, setRead] = useState(0);
  useEffect(() => {
    const missing = readAlike(rows ?? [], issueShown).filter((i) => i.last_trace_id && !FACTS.has(factsKey(i)));
    const traces = [...new Set(missing.map((i) => String(i.last_trace_id)))].slice(0, READS);
    if (!traces.length) return;
    const abort = new AbortController();
    void Promise.all(traces.map(async (id) => {
      let doc;
      try {
        doc = readDoc(await getJson<unknown>(`traces/${encodeURIComponent(id)}`, {}, abort.signal));
      } catch (e) {
        // A failure other than a trace that is gone is tried again at the next refresh.
        if (isAbort(e) || !(e instanceof ApiError && e.kind === "notfound")) return;
      }
      for (const i of missing) if (i.last_trace_id === id) FACTS.set(factsKey(i), doc ? issueFacts(doc, i.fingerprint) : []);
    })).then(() => {
      while (FACTS.size > KEPT) FACTS.delete(FACTS.keys().next().value as string);
      if (!abort.signal.aborted) setRead((n) => n + 1);
    });
    return () => abort.abort();
  }, [rows]);
  return useMemo(() => apartLabels(rows ?? [], issueShown,
    Array.from({ length: ISSUE_FACTS }, (_, k) => (i: IssueRow) => FACTS.get(factsKey(i))?.[k] ?? ""), APART_CHARS), [rows, read]);
}

export function IssuesListView({ id, query }: { id: "errors" | "issues"; query: string }) {
  const { service } = useShared();
  const scope = id === "errors" ? "kind:error" : "kind!=error";
  const { data, error } = useApi<{ issues: IssueRow[] }>("issues", { q: withService(`${scope} ${query}`.trim(), service) });
  const searchError = error?.kind === "search" ? error.message : null;
  const rows = searchError ? null : (data?.issues ?? null);
  const setQuery = (q: string) => navigate({ name: "section", section: id, q: q || undefined }, true);
  const period = periodChips(query);
  const apart = useApart(rows);
  return (
    <ListPage id={id}>
      <SearchBox page="issues" query={query} onQuery={setQuery} example={EXAMPLES[id]} error={searchError}
                 shown={rows?.length ?? null} label={`Search ${id === "errors" ? "Errors" : "Issues"}`} />
      <FilterBar view={id} query={query} onQuery={setQuery} />
      {rows && (rows.length === 0
        ? (query
          ? <Empty icon={id} title={`No ${id} match`} text="Try a broader search." />
          : <Empty icon={id} title={EMPTY[id][0]} text={EMPTY[id][1]} />)
        : (
          <table class="table issues-table" aria-label={id === "errors" ? "Errors" : "Issues"}>
            <thead>
              <tr><Th>Issue</Th><Th>Type</Th><Th>Endpoints</Th><Th num>Events</Th><Th num>Last seen</Th><Th num>First seen</Th></tr>
            </thead>
            <tbody>
              {rows.map((i, n) => {
                const href = formatRoute({ name: "issue", fingerprint: i.fingerprint, in: i.kind === "error" ? "errors" : undefined,
                                           q: period || undefined });
                const endpoints = Array.isArray(i.endpoints) ? i.endpoints.map(String) : [];
                return (
                  <LinkRow key={i.fingerprint} href={href} tone={i.kind === "error" ? "error" : "warning"}>
                    <td class="name-cell issue-cell">
                      <a href={href} class="row-link issue-link">
                        {apart[n].text && <span class="apart mono" title={apart[n].whole}>{apart[n].text}</span>}
                        <IssueTitle kind={i.kind} title={i.title} />
                      </a>
                      {i.culprit && <Cut class="mono muted culprit" text={i.culprit} />}
                    </td>
                    <td><span class={`badge issue ${i.kind === "error" ? "danger" : "warning"}`}>{issueKindLabel(i.kind)}</span></td>
                    <td class="endpoints-cell">{endpoints.length ? <Cut class="mono" text={firstAndMore(endpoints, 3)} /> : <span class="muted">—</span>}</td>
                    <td class="num">{count(i.occurrences)}</td>
                    <When us={i.last_seen} />
                    <When us={i.first_seen} />
                  </LinkRow>
                );
              })}
            </tbody>
          </table>
        ))}
    </ListPage>
  );
}
