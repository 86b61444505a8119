// Emails: every mail the app sent, newest first, with the request that sent it. A row opens in
// place with the mail's span from its trace.
import { openInPlace, useApi } from "../hooks";
import type { MailRow } from "../list-types";
import { useSectionList } from "../paged";
import { formatRoute } from "../routes";
import { EXAMPLES } from "../sections";
import { age, count, duration, exactTime } from "../format";
import { Empty } from "../components/empty";
import { Fact } from "../components/facts";
import { FilterBar } from "../components/filters";
import { LoadOlder } from "../components/load-older";
import { OpenRow } from "../components/open-row";
import { SearchBox } from "../components/search-box";
import { Cut, Th } from "../components/table";
import { Request } from "./logs";
import { ListPage } from "./list-page";

interface SpanDoc {
  id?: unknown; kind?: unknown; name?: unknown; start?: unknown; duration?: unknown; status?: unknown; attrs?: unknown;
}
interface TraceDoc {
  start?: unknown;
  spans?: unknown;
}

const mailKey = (m: MailRow) => `${m.trace_id}.${m.span_id}`;
const text = (v: unknown) => (typeof v === "string" ? v : v === null || v === undefined ? "" : JSON.stringify(v));
const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

function MailSpan({ mail, from }: { mail: MailRow; from: string }) {
  const { data, error } = useApi<TraceDoc>(`traces/${encodeURIComponent(mail.trace_id)}`, {}, false);
  const open = (
    <a class="button" href={formatRoute({ name: "trace", id: mail.trace_id, from, tab: "tree", span: mail.span_id })}>Open request</a>
  );
  if (error?.kind === "notfound") return <p class="muted">The request that sent it is no longer stored.</p>;
  if (error) return <p class="search-error" role="alert">{error.message}</p>;
  if (!data) return <p class="muted">Loading…</p>;
  const spans = Array.isArray(data.spans) ? (data.spans as SpanDoc[]) : [];
  const span = spans.find((s) => s && text(s.id) === mail.span_id);
  if (!span) return <><p class="muted">The request that sent it is no longer stored.</p>{open}</>;
  const attrs = span.attrs && typeof span.attrs === "object" && !Array.isArray(span.attrs) ? Object.entries(span.attrs) : [];
  return (
    <>
      <div class="detail-actions">
        <span class="badge kind">{text(span.kind) || "span"}</span>
        <Cut class="mono" text={text(span.name)} />
        <span class="muted">{duration(num(span.duration))} · +{duration(Math.max(0, num(span.start) - num(data.start)))}</span>
        {text(span.status) === "error" && <span class="badge danger">error</span>}
        {open}
      </div>
      <dl class="facts">
        {attrs.map(([k, v]) => <Fact key={k} name={k} value={text(v)} />)}
      </dl>
    </>
  );
}

export function MailsView({ query, open }: { query: string; open?: string }) {
  const { paged, searchError, rows, setQuery } = useSectionList<MailRow>("mails", "mails", "mails", query, mailKey);
  const here = formatRoute({ name: "section", section: "mails", q: query || undefined });
  const toggle = (key: string) => openInPlace({ name: "section", section: "mails", q: query || undefined, open: open === key ? undefined : key });
  return (
    <ListPage id="mails">
      <SearchBox page="mails" query={query} onQuery={setQuery} example={EXAMPLES.mails} error={searchError}
                 shown={rows?.length ?? null} label="Search Emails" />
      <FilterBar view="mails" query={query} onQuery={setQuery} />
      {rows && (rows.length === 0
        ? <Empty icon="mails" title={query ? "No emails match" : "No emails yet"} text="Emails your app sends show up here." />
        : (
          <>
            <table class="table mails-table" aria-label="Emails">
              <thead><tr><Th>Subject</Th><Th>To</Th><Th>From</Th><Th>Request</Th><Th num>When</Th></tr></thead>
              <tbody>
                {/* A flat list of keyed rows: arrays of a row and its details are matched by place, so a row
                    added above would draw every row anew, losing the focus and the place. */}
                {rows.flatMap((m) => {
                  const key = mailKey(m);
                  const opened = open === key;
                  const unsent = m.sent === false;
                  const to = Array.isArray(m.recipients) ? m.recipients.map(String) : [];
                  return [
                    <OpenRow key={key} rowKey={key} open={opened} onToggle={() => toggle(key)} tone={unsent ? "error" : ""}>
                      <td class="name-cell">
                        <span class="row-link">
                          {unsent && <span class="badge danger" title="This email was not sent">Not sent</span>}
                          {m.subject ? <Cut text={m.subject} /> : <span class="muted">(no subject)</span>}
                        </span>
                      </td>
                      <td class="to-cell">
                        <span class="to-list">
                          <Cut class="mono" text={to.slice(0, 2).join(", ")} />
                          {to.length > 2 && <span class="muted more" title={to.join(", ")}>+{count(to.length - 2)} more</span>}
                        </span>
                      </td>
                      <td class="from-cell">{m.sender ? <Cut class="mono" text={m.sender} /> : <span class="muted">—</span>}</td>
                      <td class="request-cell">
                        <a class="row-link" href={formatRoute({ name: "trace", id: m.trace_id, from: here, tab: "tree", span: m.span_id })}>
                          <Request row={m} />
                        </a>
                      </td>
                      <td class="num"><time dateTime={new Date(m.time / 1000).toISOString()} title={exactTime(m.time)}>{age(m.time)}</time></td>
                    </OpenRow>,
                    opened && (
                      <tr key={`${key}-detail`} class="detail-row"><td colSpan={5}><div class="detail"><MailSpan mail={m} from={here} /></div></td></tr>
                    ),
                  ];
                })}
              </tbody>
            </table>
            <LoadOlder paged={paged} label="Load older emails" />
          </>
        ))}
    </ListPage>
  );
}
