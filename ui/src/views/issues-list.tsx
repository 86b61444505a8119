// Errors and Issues: the issues of the store, most recently seen first; errors are the issues of
// kind error, the rest are what could be better. Each row opens its issue page.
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

export function IssuesListView({ id, query }: { id: "errors" | "issues"; query: string }) {
  const { service } = useShared();
  const scope = id === "errors" ? "kind:error" : "kind!=error";
  const { data, error } = useApi<{ issues: IssueRow[] }>("issues", { q: withService(`${scope} ${query}`.trim(), service) });
  const searchError = error?.kind === "search" ? error.message : null;
  const rows = searchError ? null : (data?.issues ?? null);
  const setQuery = (q: string) => navigate({ name: "section", section: id, q: q || undefined }, true);
  const period = periodChips(query);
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
              {rows.map((i) => {
                const href = formatRoute({ name: "issue", fingerprint: i.fingerprint, in: i.kind === "error" ? "errors" : undefined,
                                           q: period || undefined });
                const endpoints = Array.isArray(i.endpoints) ? i.endpoints.map(String) : [];
                return (
                  <LinkRow key={i.fingerprint} href={href} tone={i.kind === "error" ? "error" : "warning"}>
                    <td class="name-cell issue-cell">
                      <a href={href} class="row-link issue-link"><IssueTitle kind={i.kind} title={i.title} /></a>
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
