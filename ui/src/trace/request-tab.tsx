// The Request (Task, Command) tab: what the work was, who asked for it, where it ran, and every
// attribute.
import { useState } from "preact/hooks";
import type { ComponentChildren } from "preact";
import { duration, exactTime, plural } from "../format";
import { attrStr, attrText, truthy, type Related, type RelatedRow, type TraceDoc } from "./doc";
import { CopyButton } from "../components/copy";
import { AttrTable, Facts, RelatedLink } from "./parts";

// "Python 3.12.1 (CPython) · django 5.0": the language with a capital, the runtime's version, its
// name in brackets when it is not the language's, and the framework.
export function runtimeText(attrs: Record<string, unknown>): string {
  const language = attrStr(attrs, "telemetry.sdk.language");
  if (!language) return "";
  const version = attrStr(attrs, "process.runtime.version");
  const name = attrStr(attrs, "process.runtime.name");
  const framework = attrStr(attrs, "quillbrook.framework");
  let text = language.charAt(0).toUpperCase() + language.slice(1);
  if (version) text += ` ${version}`;
  if (name && name.toLowerCase() !== language.toLowerCase()) text += ` (${name})`;
  if (framework) text += ` · ${framework}`;
  return text;
}

export function userRole(attrs: Record<string, unknown>): string {
  if (truthy(attrs["user.is_superuser"])) return "Superuser";
  if (truthy(attrs["user.is_staff"])) return "Staff";
  return "regular user";
}

const HX_HEADERS = [
  "HX-Redirect", "HX-Location", "HX-Refresh", "HX-Push-Url", "HX-Replace-Url", "HX-Retarget", "HX-Reselect",
  "HX-Reswap", "HX-Trigger", "HX-Trigger-After-Swap", "HX-Trigger-After-Settle",
];

// The htmx response headers from the htmx.response.* attributes, whatever their spelling.
export function htmxHeaders(attrs: Record<string, unknown>): [string, string][] {
  const byName = new Map<string, string>();
  for (const [k, v] of Object.entries(attrs)) {
    if (k.startsWith("htmx.response.")) byName.set(k.slice(14).toLowerCase().replace(/_/g, "-"), attrText(v));
  }
  return HX_HEADERS.filter((h) => byName.has(h.toLowerCase())).map((h) => [h, byName.get(h.toLowerCase()) as string]);
}

export function ranText(attrs: Record<string, unknown>): string {
  if (truthy(attrs["task.eager"])) return "eagerly, inside the caller";
  const wait = attrs["task.queue_wait"];
  return typeof wait === "number" && wait >= 0 ? `in a worker after ${duration(wait)} in the queue` : "in a worker";
}

function Section({ title, children }: { title: string; children: ComponentChildren }) {
  return <section class="request-section"><h3>{title}</h3>{children}</section>;
}

function RelatedList({ title, rows, from }: { title: string; rows: RelatedRow[]; from?: string }) {
  if (!rows.length) return null;
  return (
    <div class="related-list">
      <h4>{title} <span class="muted">· {rows.length}</span></h4>
      {rows.map((r) => <RelatedLink key={r.id} row={r} from={from} />)}
    </div>
  );
}

function RelatedTraces({ related, from }: { related: Related | null; from?: string }) {
  if (!related) return null;
  const single: [string, RelatedRow | null][] = [
    ["Called by", related.called_by], ["Enqueued by", related.enqueued_by], ["In connection", related.connection],
    ["Sent by", related.sent_by],
  ];
  const any = single.some(([, r]) => r) || related.calls.length || related.enqueued.length ||
    related.connection_events.length || related.delivered.length;
  if (!any) return null;
  return (
    <Section title="Related traces">
      {single.map(([title, r]) => r && <div key={title} class="related-list"><h4>{title}</h4><RelatedLink row={r} from={from} /></div>)}
      <RelatedList title="Calls" rows={related.calls} from={from} />
      <RelatedList title="Enqueued" rows={related.enqueued} from={from} />
      <RelatedList title="Connection events" rows={related.connection_events} from={from} />
      <RelatedList title="Delivered" rows={related.delivered} from={from} />
    </Section>
  );
}

export function RequestTab({ doc, id, related, from }: { doc: TraceDoc; id: string; related: Related | null; from?: string }) {
  const a = doc.attrs;
  const [showAll, setShowAll] = useState(false);
  const s = (k: string) => attrStr(a, k);
  const keys = Object.keys(a).length;
  const triggeredBy = related?.enqueued_by;
  const attempt = s("task.attempt") || (typeof a["task.retries"] === "number" ? String((a["task.retries"] as number) + 1) : "");
  const url = s("http.url") || s("url.full");
  const hx = truthy(a["htmx.request"]);
  const graphql = s("graphql.document");
  return (
    <div class="tab-body request-tab">
      {doc.kind === "task" && (
        <Section title="Task">
          <Facts rows={[
            ["Task", <span class="mono">{doc.name}</span>], ["State", s("task.state").toLowerCase()],
            ["Task ID", s("task.id") && <span class="mono">{s("task.id")}</span>], ["Queue", s("task.queue")],
            ["Worker", s("task.worker") || s("host.name")], ["Ran", ranText(a)],
            ["Triggered by", triggeredBy ? <RelatedLink row={triggeredBy} from={from} /> : ""], ["Attempt", attempt],
          ]} />
        </Section>
      )}
      <RelatedTraces related={related} from={from} />
      {(url || s("http.route") || s("code.view") || s("http.status_code")) && (
        <Section title={doc.kind === "http" ? "Request" : "Work"}>
          <Facts rows={[
            ["URL", url && <span class="mono wrap">{url}</span>], ["Route", s("http.route") && <span class="mono">{s("http.route")}</span>],
            ["View", s("code.view") && <span class="mono">{s("code.view")}</span>], ["Status", s("http.status_code")],
          ]} />
        </Section>
      )}
      {(a["user.id"] !== undefined || doc.kind === "http") && (
        <Section title="User">
          {a["user.id"] === undefined || a["user.id"] === null
            ? <p class="muted">anonymous</p>
            : <Facts rows={[["User ID", <span class="mono">{attrText(a["user.id"])}</span>], ["Username", s("user.username")], ["Role", userRole(a)]]} />}
        </Section>
      )}
      {hx && (
        <Section title="htmx">
          <Facts rows={[
            ["htmx", truthy(a["htmx.boosted"]) ? "Boosted page" : truthy(a["htmx.history_restore"]) ? "History restore" : "Request"],
            ["Trigger", s("htmx.trigger_name") || s("htmx.trigger")], ["Target", s("htmx.target")],
            ["From page", s("htmx.current_url") && <span class="mono wrap">{s("htmx.current_url")}</span>],
            ...htmxHeaders(a).map(([h, v]): [string, ComponentChildren] => [h, <span class="mono wrap">{v}</span>]),
          ]} />
        </Section>
      )}
      <Section title="Run">
        <Facts rows={[
          ["Runtime", runtimeText(a)], ["Started", exactTime(doc.start)], ["Duration", duration(doc.duration)],
          ["Trace ID", <><span class="mono">{id}</span> <CopyButton text={id} label="Copy the trace id" /></>],
        ]} />
      </Section>
      {graphql && (
        <Section title="GraphQL query">
          <pre class="code">{graphql}</pre>
        </Section>
      )}
      <section class="request-section">
        <button type="button" class="fold" aria-expanded={showAll} onClick={() => setShowAll(!showAll)}>
          <span class={`fold-caret ${showAll ? "down" : ""}`}>›</span> All attributes <span class="muted">· {plural(keys, "attribute", "attributes")}</span>
        </button>
        {showAll && <AttrTable attrs={a} label="All attributes" />}
      </section>
    </div>
  );
}
