// Issues that would read alike in the lists (one slow UPDATE on four databases, one N+1 against two
// servers): what tells them apart is where their calls went and what they ran, which the issue
// rows do not hold. It is read from the spans that each issue names in its latest trace.
import { attrStr, type SpanRec, type TraceDoc } from "./trace/doc";
import { httpParts, spanAlias, spanLabel } from "./trace/calls";
import type { IssueRow } from "./types";

// A row as the list shows it, its numbers aside: slow queries of 340 ms and of 212 ms read alike.
export const issueShown = (i: IssueRow) =>
  `${i.kind}\u0000${String(i.title).replace(/\d[\d.,]*/g, "#")}\u0000${i.culprit ?? ""}`;

function address(s: SpanRec): string {
  const host = attrStr(s.attrs, "server.address") || (s.kind === "http.client" ? httpParts(s).target : "");
  const port = attrStr(s.attrs, "server.port");
  return host && port ? `${host}:${port}` : host;
}

// The facts that can tell the issue apart, in the order they are tried: the database or cache
// alias (an SQL call without one uses "default"), the database, the address and what the calls
// ran; each the distinct values of the issue's spans in order, "" when it names none.
export const ISSUE_FACTS = 4;
export function issueFacts(doc: TraceDoc, fingerprint: string): string[] {
  const issue = doc.issues.find((i) => i.fingerprint === fingerprint);
  const ids = new Set(issue?.spanIds ?? []);
  const spans = doc.spans.filter((s) => ids.has(s.id));
  const distinct = (fact: (s: SpanRec) => string) => [...new Set(spans.map(fact).filter(Boolean))].sort().join(", ");
  return [
    distinct((s) => spanAlias(s.attrs) || (s.kind === "sql" ? "default" : "")),
    distinct((s) => attrStr(s.attrs, "db.namespace") || attrStr(s.attrs, "db.name")),
    distinct(address),
    distinct(spanLabel),
  ];
}
