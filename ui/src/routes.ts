// The console's views live in the URL's fragment: "#/" then a path and, after the first "?",
// parameters. parseRoute and formatRoute are one pair: formatting a parsed route gives it back.
import { GROUPED_IDS, type GroupedId } from "./sections";

export type Route =
  | { name: "home" }
  | { name: "trace"; id: string; from?: string; tab?: string; span?: string }
  | { name: "issue"; fingerprint: string; in?: string; q?: string }
  | { name: "group"; section: GroupedId; key: string; q?: string }
  | { name: "section"; section: string; q?: string; view?: string; open?: string; type?: string };

const TRACE_ID = /^[0-9A-HJKMNP-TV-Z]{26}$/;
const FINGERPRINT = /^[0-9a-f]{16}$/;
const CALL_SYSTEM = /^[A-Za-z0-9_.:-]+$/;
export const LIST_SECTIONS = ["services", "mails", "logs", "errors", "issues", "traces"] as const;

export const isTraceId = (text: string) => TRACE_ID.test(text);

export function isSectionName(name: string): boolean {
  if (name.startsWith("calls/")) return CALL_SYSTEM.test(name.slice(6));
  return (GROUPED_IDS as readonly string[]).includes(name) || (LIST_SECTIONS as readonly string[]).includes(name);
}

function decode(text: string): string | null {
  try {
    return decodeURIComponent(text.replace(/\+/g, " "));
  } catch {
    return null;
  }
}

// Parameters of the fragment; null when a name or value is malformed percent-encoding.
function parseParams(text: string): Map<string, string> | null {
  const params = new Map<string, string>();
  for (const pair of text.split("&")) {
    if (!pair) continue;
    const eq = pair.indexOf("=");
    const name = decode(eq < 0 ? pair : pair.slice(0, eq));
    const value = decode(eq < 0 ? "" : pair.slice(eq + 1));
    if (name === null || value === null) return null;
    params.set(name, value);
  }
  return params;
}

const HOME: Route = { name: "home" };

export function parseRoute(hash: string): Route {
  let text = hash.startsWith("#") ? hash.slice(1) : hash;
  if (!text.startsWith("/")) return HOME;
  text = text.slice(1);
  const qmark = text.indexOf("?");
  const path = qmark < 0 ? text : text.slice(0, qmark);
  const params = parseParams(qmark < 0 ? "" : text.slice(qmark + 1));
  if (!params) return HOME;
  const opt = (name: string) => params.get(name) || undefined;
  const parts = path.split("/");
  if ((parts[0] === "t" || parts[0] === "traces") && parts.length === 2 && parts[1] !== "") {
    const id = decode(parts[1]);
    if (id === null || !TRACE_ID.test(id)) return HOME;
    return { name: "trace", id, from: opt("from"), tab: opt("tab"), span: opt("span") };
  }
  if (parts[0] === "issue" && parts.length === 2) {
    if (!FINGERPRINT.test(parts[1])) return HOME;
    return { name: "issue", fingerprint: parts[1], in: opt("in"), q: opt("q") };
  }
  if (parts[0] === "group" && parts.length >= 3) {
    const section = parts[1];
    const key = decode(parts.slice(2).join("/"));
    if (key === null || key === "" || !(GROUPED_IDS as readonly string[]).includes(section)) return HOME;
    return { name: "group", section: section as GroupedId, key, q: opt("q") };
  }
  const section = decode(path);
  if (section === null || !isSectionName(section)) return HOME;
  return { name: "section", section, q: opt("q"), view: opt("view"), open: opt("open"), type: opt("type") };
}

function query(pairs: [string, string | undefined][]): string {
  const kept = pairs.filter(([, v]) => v !== undefined && v !== "");
  if (!kept.length) return "";
  return "?" + kept.map(([k, v]) => `${k}=${encodeURIComponent(v as string)}`).join("&");
}

export function formatRoute(route: Route): string {
  switch (route.name) {
    case "home":
      return "#/";
    case "trace":
      return `#/t/${route.id}` + query([["from", route.from], ["tab", route.tab], ["span", route.span]]);
    case "issue":
      return `#/issue/${route.fingerprint}` + query([["in", route.in], ["q", route.q]]);
    case "group":
      return `#/group/${route.section}/${encodeURIComponent(route.key)}` + query([["q", route.q]]);
    case "section":
      return `#/${route.section}` + query([["q", route.q], ["view", route.view], ["open", route.open], ["type", route.type]]);
  }
}

// Whether two fragments show one list and differ at most in the row opened in place: moving
// between them keeps the page where it is.
export function sameListOpened(a: string, b: string): boolean {
  const ra = parseRoute(a);
  const rb = parseRoute(b);
  return ra.name === "section" && rb.name === "section" && formatRoute({ ...ra, open: undefined }) === formatRoute({ ...rb, open: undefined });
}
