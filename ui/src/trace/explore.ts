// What the trace page's header reads: the kind badge and the "Explore" entries that lead from one
// trace to the views around it.
import { localIso } from "../query";
import { formatRoute } from "../routes";
import { filter } from "../sections";
import type { GroupedId } from "../sections";
import type { TraceDoc } from "./doc";
import { attrStr, truthy } from "./doc";

export interface ExploreEntry {
  title: string;
  text: string;
  href: string;
}

export const graphqlOperation = (doc: TraceDoc) =>
  attrStr(doc.attrs, "graphql.operation") || (/^GraphQL /.test(doc.name) ? doc.name.slice(8) : "");

// The badge before the name: the HTTP method, or GQL, TASK, JOB, WS, RPC.
export function kindBadge(doc: TraceDoc): { method?: string; kind?: string } {
  if (doc.kind === "http" && graphqlOperation(doc)) return { kind: "GQL" };
  if (doc.kind === "http") return { method: attrStr(doc.attrs, "http.method") || "HTTP" };
  const kinds: Record<string, string> = { task: "TASK", command: "JOB", websocket: "WS", rpc: "RPC" };
  return { kind: kinds[doc.kind] ?? (doc.kind.toUpperCase() || "TRACE") };
}

export const htmxKind = (doc: TraceDoc) =>
  truthy(doc.attrs["htmx.request"]) ? (truthy(doc.attrs["htmx.boosted"]) ? "boosted" : "request") : "";

// The group page of the trace's own kind of work, and its key.
export function groupOf(doc: TraceDoc): { section: GroupedId; key: string; name: string } | null {
  const a = doc.attrs;
  const op = graphqlOperation(doc);
  if (doc.kind === "http" && op) return { section: "graphql", key: op, name: op };
  if (doc.kind === "http") {
    const method = attrStr(a, "http.method");
    const route = attrStr(a, "http.route");
    if (!method || !route) return null;
    return { section: "endpoints", key: `${method.toUpperCase()} ${route}`, name: `${method.toUpperCase()} ${route}` };
  }
  const sections: Record<string, GroupedId> = { task: "tasks", command: "jobs", rpc: "rpc" };
  if (doc.kind in sections && doc.name) return { section: sections[doc.kind], key: doc.name, name: doc.name };
  if (doc.kind === "websocket") {
    const view = attrStr(a, "code.view");
    return view ? { section: "websockets", key: view, name: view } : null;
  }
  return null;
}

export function exploreEntries(doc: TraceDoc): ExploreEntry[] {
  const entries: ExploreEntry[] = [];
  const group = groupOf(doc);
  if (group) {
    entries.push({
      title: doc.kind === "http" && group.section === "endpoints" ? `All requests to ${group.name}` : `All calls of ${group.name}`,
      text: "Latency, errors and issues across every call",
      href: formatRoute({ name: "group", section: group.section, key: group.key }),
    });
  }
  for (const issue of doc.issues.filter((i) => /^[0-9a-f]{16}$/.test(i.fingerprint)).slice(0, 3)) {
    entries.push({
      title: issue.title || issue.kind, text: "How often it happens, and where",
      href: formatRoute({ name: "issue", fingerprint: issue.fingerprint, in: issue.kind === "error" ? "errors" : undefined }),
    });
  }
  const since = localIso(doc.start / 1000 - 30_000);
  // Whole seconds: the start rounded down, the end up, so the range holds the whole trace.
  const until = localIso(Math.ceil(((doc.start + doc.duration) / 1000 + 30_000) / 1000) * 1000);
  entries.push({
    title: "Logs around this moment", text: "Every request, task and job, 30 s before and after",
    href: formatRoute({ name: "section", section: "logs", q: `${filter("since", since)} ${filter("until", until)}` }),
  });
  return entries;
}
