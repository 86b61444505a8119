// The services diagram, laid out left to right without a library: apps in columns by the longest
// chain of apps calling apps, the systems they call in the last columns grouped by kind, each
// column ordered by the barycentre of its neighbours (two sweeps). The same graph written as a
// Mermaid flowchart for a README or an issue.
import type { EdgeEntry, LinkEntry, ServiceEntry, Services } from "./list-types";
import { edgeTitle, linkTitle } from "./list-texts";
import { formatRoute } from "./routes";
import { filter } from "./sections";
import { count, plural } from "./format";

export interface RoleRow {
  role: string;
  runtime: string | null;
  traces: number;
  errors: number;
}
export interface Box {
  id: string;
  col: number;
  x: number;
  y: number;
  w: number;
  h: number;
}
export interface AppBox extends Box {
  service: string;
  roles: RoleRow[];
}
export interface HostBox extends Box {
  entry: ServiceEntry;
  label: string;
  detail: string;
}
export interface MapEdge {
  id: string;
  d: string; // the path, from the app to what it calls
  reverse: boolean; // the arrow points back at the app (a queue it reads from)
  width: number;
  title: string;
  href: string;
  failed: boolean;
}
export interface MapLayout {
  apps: AppBox[];
  hosts: HostBox[];
  edges: MapEdge[];
  width: number;
  height: number;
  hidden: number; // systems left out of the diagram (the lightest), listed in the table
}

export const BOX_W = 200;
export const COL_GAP = 160;
const APP_HEAD = 32;
const ROLE_H = 24;
const APP_PAD = 8;
const HOST_H = 44;
const ROW_GAP = 20;
const MARGIN = 16;
// More systems than this make a diagram nobody reads: the heaviest are drawn, the table lists all.
export const MAX_HOSTS = 40;
// At most this many systems stand in one column; more take further columns of equal length. A
// tall column reads better than a wide diagram zoomed out until its names are too small to read.
const HOSTS_PER_COL = 20;
const KIND_ORDER = ["database", "cache", "queue", "http", "mail"];

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const str = (v: unknown) => (typeof v === "string" ? v : "");

// 1 px plus 1.5 px per power of ten of calls, at most 6.
export const edgeWidth = (calls: number) => Math.min(6, 1 + 1.5 * Math.log10(Math.max(1, calls)));

// How a system is named in the diagram: the name the app knows it by, then what it is.
export function hostNames(entry: ServiceEntry): { label: string; detail: string } {
  const address = str(entry.address);
  const where = address ? `${address}${entry.port != null ? `:${entry.port}` : ""}` : "";
  const kind = str(entry.kind);
  const system = str(entry.system) || kind;
  const byAddress = ["http", "mail", "queue"].includes(kind);
  const aliases = Array.isArray(entry.aliases) ? entry.aliases.map(String) : [];
  const label = (byAddress ? address || system : str(entry.namespace) || aliases[0] || address || system) || str(entry.id);
  // What the label does not say already: the system unless it is the kind, and the address.
  const detail = [system !== label && system !== kind ? system : "", where && address !== label ? where : ""].filter(Boolean).join(" · ");
  return { label, detail };
}

interface Graph {
  apps: { service: string; roles: RoleRow[] }[];
  appIndex: Map<string, number>;
  hosts: ServiceEntry[];
  hidden: number;
  edges: EdgeEntry[]; // to shown hosts
  links: LinkEntry[];
}

// The row of an app that an edge or a link names: its own role, else the app's only row or its
// row without a role (traces without "service.role" store their kind as the role of their peers).
function roleIndex(roles: RoleRow[], role: string | null | undefined): number {
  const r = str(role);
  let i = roles.findIndex((x) => x.role === r);
  if (i < 0 && roles.length === 1) i = 0;
  if (i < 0) i = roles.findIndex((x) => x.role === "");
  if (i < 0) {
    roles.push({ role: r, runtime: null, traces: 0, errors: 0 });
    i = roles.length - 1;
  }
  return i;
}

function buildGraph(map: Services): Graph {
  const apps: Graph["apps"] = [];
  const appIndex = new Map<string, number>();
  const app = (service: string) => {
    let i = appIndex.get(service);
    if (i === undefined) {
      i = apps.length;
      appIndex.set(service, i);
      apps.push({ service, roles: [] });
    }
    return apps[i];
  };
  for (const a of map.apps ?? []) {
    app(str(a.service)).roles.push({ role: str(a.role), runtime: a.runtime ? String(a.runtime) : null,
                                     traces: num(a.traces), errors: num(a.errors) });
  }
  const sorted = [...(map.services ?? [])].sort((a, b) => num(b.total) - num(a.total) || num(b.calls) - num(a.calls));
  const hosts = sorted.slice(0, MAX_HOSTS);
  const shown = new Set(hosts.map((h) => str(h.id)));
  const edges = (map.edges ?? []).filter((e) => shown.has(str(e.peer)));
  for (const e of edges) roleIndex(app(str(e.service)).roles, e.role);
  const links = map.links ?? [];
  for (const l of links) {
    roleIndex(app(str(l.service)).roles, l.role);
    roleIndex(app(str(l.to_service)).roles, l.to_role);
  }
  return { apps, appIndex, hosts, hidden: sorted.length - hosts.length, edges, links };
}

// Column of each app: the longest chain of apps calling apps that ends in it. A cycle stops
// growing once a column would pass the number of apps.
function appColumns(g: Graph): number[] {
  const col = g.apps.map(() => 0);
  const n = g.apps.length;
  for (let round = 0; round < n; round++) {
    let changed = false;
    for (const l of g.links) {
      const a = g.appIndex.get(str(l.service));
      const b = g.appIndex.get(str(l.to_service));
      if (a === undefined || b === undefined || a === b) continue;
      if (col[b] < col[a] + 1 && col[a] + 1 < n) {
        col[b] = col[a] + 1;
        changed = true;
      }
    }
    if (!changed) break;
  }
  return col;
}

const mean = (values: number[], fallback: number) =>
  values.length ? values.reduce((s, v) => s + v, 0) / values.length : fallback;

export function layoutServices(map: Services): MapLayout {
  const g = buildGraph(map);
  const cols = appColumns(g);
  const appCols = g.apps.length ? Math.max(...cols) + 1 : 0;
  const appBoxes: AppBox[] = g.apps.map((a, i) => ({
    id: `app${i}`, col: cols[i], x: 0, y: 0, w: BOX_W, h: APP_HEAD + APP_PAD + ROLE_H * Math.max(1, a.roles.length),
    service: a.service, roles: a.roles,
  }));
  const perCol = Math.ceil(g.hosts.length / Math.max(1, Math.ceil(g.hosts.length / HOSTS_PER_COL)));
  const hostBoxes: HostBox[] = g.hosts.map((entry, i) => ({
    id: `host${i}`, col: appCols + Math.floor(i / perCol), x: 0, y: 0, w: BOX_W, h: HOST_H, entry, ...hostNames(entry),
  }));
  const roleY = (a: AppBox, role: string | null) => a.y + APP_HEAD + ROLE_H * roleIndex(a.roles, role) + ROLE_H / 2;
  const mid = (b: Box) => b.y + b.h / 2;

  // Stacks the boxes of each column top down in the given order.
  const stack = (boxes: Box[]) => {
    const next = new Map<number, number>();
    for (const b of boxes) {
      b.y = next.get(b.col) ?? 0;
      next.set(b.col, b.y + b.h + ROW_GAP);
    }
  };
  const kindRank = (h: HostBox) => {
    const r = KIND_ORDER.indexOf(str(h.entry.kind));
    return r < 0 ? KIND_ORDER.length : r;
  };
  const hostOf = new Map(hostBoxes.map((h) => [str(h.entry.id), h]));
  const appByService = new Map(appBoxes.map((a) => [a.service, a]));
  const appOf = (service: string) => appByService.get(service);
  const orderHosts = () => {
    const centre = new Map<HostBox, number>();
    const ys = new Map<HostBox, number[]>();
    for (const e of g.edges) {
      const a = appOf(str(e.service));
      const h = hostOf.get(str(e.peer));
      if (!a || !h) continue;
      const list = ys.get(h);
      if (list) list.push(roleY(a, e.role));
      else ys.set(h, [roleY(a, e.role)]);
    }
    for (const h of hostBoxes) centre.set(h, mean(ys.get(h) ?? [], Number.MAX_SAFE_INTEGER));
    // Kinds stay together; within one, the barycentre of the apps that call it.
    const ordered = [...hostBoxes].sort((a, b) => kindRank(a) - kindRank(b) || (centre.get(a) ?? 0) - (centre.get(b) ?? 0));
    ordered.forEach((h, i) => (h.col = appCols + Math.floor(i / perCol)));
    stack(ordered);
  };
  // Each app's neighbours, found once: the systems it calls, the apps that call it and the apps
  // it calls.
  const callsHosts = new Map<AppBox, HostBox[]>();
  const callers = new Map<AppBox, AppBox[]>();
  const callees = new Map<AppBox, AppBox[]>();
  const add = <K, V>(map: Map<K, V[]>, key: K, value: V) => {
    const list = map.get(key);
    if (list) list.push(value);
    else map.set(key, [value]);
  };
  for (const e of g.edges) {
    const a = appOf(str(e.service));
    const h = hostOf.get(str(e.peer));
    if (a && h) add(callsHosts, a, h);
  }
  for (const l of g.links) {
    const from = appOf(str(l.service));
    const to = appOf(str(l.to_service));
    if (!from || !to || from === to) continue;
    add(callers, to, from);
    add(callees, from, to);
  }
  // Orders the apps column by column, left to right, each by the barycentre of its neighbours
  // already placed: the apps that call it, and on the way back also the systems and apps it calls.
  const orderApps = (back: boolean) => {
    const columns = new Map<number, AppBox[]>();
    for (const a of appBoxes) add(columns, a.col, a);
    for (let c = 0; c < appCols; c++) {
      const column = columns.get(c) ?? [];
      const centre = new Map<AppBox, number>();
      for (const a of column) {
        const ys: number[] = [];
        if (back) for (const h of callsHosts.get(a) ?? []) ys.push(mid(h));
        for (const other of callers.get(a) ?? []) if (back || other.col < c) ys.push(mid(other));
        if (back) for (const other of callees.get(a) ?? []) ys.push(mid(other));
        centre.set(a, mean(ys, back ? mid(a) : Number.MAX_SAFE_INTEGER));
      }
      column.sort((a, b) => (centre.get(a) ?? 0) - (centre.get(b) ?? 0) || a.service.localeCompare(b.service));
      stack(column);
    }
  };

  // First sweep left to right: apps by the apps that call them, then systems by their callers;
  // second sweep back: apps by what they call, then the systems again.
  orderApps(false);
  orderHosts();
  orderApps(true);
  orderHosts();
  const byPlace = (a: Box, b: Box) => a.col - b.col || a.y - b.y;
  appBoxes.sort(byPlace);
  hostBoxes.sort(byPlace);

  // Columns are centred on the tallest one.
  const boxes: Box[] = [...appBoxes, ...hostBoxes];
  const heights = new Map<number, number>();
  for (const b of boxes) heights.set(b.col, Math.max(heights.get(b.col) ?? 0, b.y + b.h));
  const tallest = Math.max(0, ...heights.values());
  for (const b of boxes) {
    b.x = MARGIN + b.col * (BOX_W + COL_GAP);
    b.y += MARGIN + (tallest - (heights.get(b.col) ?? 0)) / 2;
  }
  const lastCol = Math.max(-1, ...boxes.map((b) => b.col));

  const edges: MapEdge[] = [];
  // A path from the right side of one box to the left side of a box further right. It crosses
  // the columns in between through the gaps between their boxes, so that no box hides it.
  const colX = (col: number) => MARGIN + col * (BOX_W + COL_GAP);
  const byColumn = new Map<number, Box[]>();
  for (const b of boxes) add(byColumn, b.col, b);
  const freeY = (col: number, y: number) => {
    const column = byColumn.get(col) ?? [];
    if (!column.some((b) => y > b.y - 4 && y < b.y + b.h + 4)) return y;
    let best = y;
    let gap = Infinity;
    for (const b of column) {
      for (const candidate of [b.y - ROW_GAP / 2, b.y + b.h + ROW_GAP / 2]) {
        if (Math.abs(candidate - y) < gap) [best, gap] = [candidate, Math.abs(candidate - y)];
      }
    }
    return best;
  };
  const bend = (x1: number, y1: number, x2: number, y2: number) => {
    const dx = Math.max(24, (x2 - x1) / 2);
    return ` C${x1 + dx},${y1} ${x2 - dx},${y2} ${x2},${y2}`;
  };
  const route = (x1: number, y1: number, col1: number, x2: number, y2: number, col2: number) => {
    let d = `M${x1},${y1}`;
    let [x, y] = [x1, y1];
    for (let c = col1 + 1; c < col2; c++) {
      const left = colX(c) - 12;
      const right = colX(c) + BOX_W + 12;
      const through = freeY(c, y1 + ((y2 - y1) * (left - x1)) / Math.max(1, x2 - x1));
      d += bend(x, y, left, through) + ` L${right},${through}`;
      [x, y] = [right, through];
    }
    return d + bend(x, y, x2, y2);
  };
  g.edges.forEach((e, i) => {
    const a = appOf(str(e.service));
    const h = hostOf.get(str(e.peer));
    if (!a || !h) return;
    edges.push({
      id: `e${i}`,
      d: route(a.x + a.w, roleY(a, e.role), a.col, h.x, mid(h), h.col),
      // "in": the queue a worker takes its tasks from; the arrow points at the app.
      reverse: str(e.direction) === "in",
      width: edgeWidth(num(e.calls)),
      title: edgeTitle({ service: str(e.service), role: e.role, calls: num(e.calls), traces: num(e.traces), total: num(e.total), errors: num(e.errors) }),
      href: formatRoute({ name: "section", section: "traces", q: `${filter("service", str(e.service))} ${filter("peer", str(e.peer))}` }),
      failed: num(e.errors) > 0,
    });
  });
  g.links.forEach((l, i) => {
    const a = appOf(str(l.service));
    const b = appOf(str(l.to_service));
    if (!a || !b) return;
    const y1 = roleY(a, l.role);
    const y2 = roleY(b, l.to_role);
    // A call back to an app in the same or an earlier column loops out to the right.
    const d = b.col > a.col
      ? route(a.x + a.w, y1, a.col, b.x, y2, b.col)
      : `M${a.x + a.w},${y1} C${a.x + a.w + 80},${y1} ${b.x - 80},${y2} ${b.x},${y2}`;
    edges.push({
      id: `l${i}`, d, reverse: false, width: edgeWidth(num(l.traces)),
      title: linkTitle({ service: str(l.service), to_service: str(l.to_service), traces: num(l.traces), total: num(l.total), errors: num(l.errors) }),
      href: formatRoute({ name: "section", section: "traces", q: filter("service", str(l.to_service)) }),
      failed: num(l.errors) > 0,
    });
  });
  return {
    apps: appBoxes, hosts: hostBoxes, edges,
    width: lastCol < 0 ? 0 : 2 * MARGIN + (lastCol + 1) * BOX_W + lastCol * COL_GAP + 80,
    height: tallest + 2 * MARGIN, hidden: g.hidden,
  };
}

// A label inside a Mermaid node or edge, between double quotes: Mermaid's own entity codes stand
// for the characters that would end the label or be read as markup.
const ENTITIES: Record<string, string> = { "#": "#35;", '"': "#quot;", "<": "#lt;", ">": "#gt;", "&": "#amp;", "`": "#96;" };
export const mermaidLabel = (text: string) =>
  `"${text.replace(/\s+/g, " ").trim().replace(/[#"<>&`]/g, (c) => ENTITIES[c])}"`;

export const roleLabel = (r: RoleRow) => [r.role || "app", r.runtime].filter(Boolean).join(" · ");

// The map as a Mermaid flowchart, left to right: each app a subgraph of its roles, each system a
// node (databases as cylinders), arrows labelled with their calls.
export function servicesMermaid(map: Services): string {
  const g = buildGraph({ ...map, services: map.services ?? [] });
  // Every system goes into the text, not only the ones the diagram draws.
  const hosts = [...(map.services ?? [])];
  const lines = ["flowchart LR"];
  const roleNode = (service: string, role: string | null) => {
    const i = g.appIndex.get(service) ?? -1;
    return i < 0 ? "" : `app${i}_${roleIndex(g.apps[i].roles, role)}`;
  };
  g.apps.forEach((a, i) => {
    if (!a.roles.length) a.roles.push({ role: "", runtime: null, traces: 0, errors: 0 });
    lines.push(`  subgraph app${i}[${mermaidLabel(a.service || "app")}]`);
    a.roles.forEach((r, j) => lines.push(`    app${i}_${j}[${mermaidLabel(roleLabel(r))}]`));
    lines.push("  end");
  });
  const hostId = new Map<string, string>();
  hosts.forEach((h, i) => {
    const { label, detail } = hostNames(h);
    const text = mermaidLabel(detail ? `${label} (${detail})` : label);
    hostId.set(str(h.id), `host${i}`);
    lines.push(str(h.kind) === "database" ? `  host${i}[(${text})]` : `  host${i}[${text}]`);
  });
  for (const e of map.edges ?? []) {
    const from = roleNode(str(e.service), e.role);
    const to = hostId.get(str(e.peer));
    if (!from || !to) continue;
    const label = mermaidLabel(plural(num(e.calls), "call", "calls"));
    lines.push(str(e.direction) === "in" ? `  ${to} -->|${label}| ${from}` : `  ${from} -->|${label}| ${to}`);
  }
  for (const l of g.links) {
    const from = roleNode(str(l.service), l.role);
    const to = roleNode(str(l.to_service), l.to_role);
    if (from && to) lines.push(`  ${from} -.->|${mermaidLabel(`${count(num(l.traces))} served`)}| ${to}`);
  }
  return lines.join("\n") + "\n";
}
