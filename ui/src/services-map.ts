// The services diagram, laid out left to right without a library: apps in columns by the longest
// chain of apps calling apps, the systems they call in the last columns grouped by kind, each
// column ordered by the barycentre of its neighbours (two sweeps). The same graph written as a
// Mermaid flowchart for a README or an issue.
import type { EdgeEntry, LinkEntry, ServiceEntry, Services } from "./list-types";
import { edgeTitle, linkTitle } from "./list-texts";
import { formatRoute } from "./routes";
import { filter } from "./sections";
import { count, plural } from "./format";
import { cutApart, tellApart } from "./apart";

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
  name: string; // as the box shows it, cut
  roles: RoleRow[];
}
export interface HostBox extends Box {
  entry: ServiceEntry;
  label: string;
  detail: string;
  lines: [string, string]; // as the box shows them, cut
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
// The characters of a system box's two lines that fit its width.
const NAME_CHARS = 24;
const DETAIL_CHARS = 30;
// More systems than this make a diagram nobody reads: the heaviest are drawn, the table lists all.
export const MAX_HOSTS = 40;
// At most this many systems stand in one column; more take further columns of equal length. A
// tall column reads better than a wide diagram zoomed out until its names are too small to read.
const HOSTS_PER_COL = 20;
const KIND_ORDER = ["database", "cache", "queue", "http", "mail"];
// An edge that passes a box keeps this far from it, from the side of its stroke: its middle line
// stays this plus half its width away (the widest edge is 6 px).
const PAD = 10;
const clearance = (width: number) => PAD + width / 2;
// Edges that pass a box side by side are this far apart.
const LANE = 8;
// How far a call back to an app in the same or an earlier column loops out beside a column.
const LOOP = 40;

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

// The facts that can tell two systems apart, in the order they are tried: where they are, the
// database they name, the names the app knows them by, and last the id, which always differs.
const TELLING: ((e: ServiceEntry) => string)[] = [
  (e) => (str(e.address) ? `${str(e.address)}${e.port != null ? `:${e.port}` : ""}` : ""),
  (e) => str(e.namespace),
  (e) => (Array.isArray(e.aliases) ? e.aliases.map(String).filter(Boolean).join(", ") : ""),
  (e) => str(e.id),
];

// The names of all the systems of one diagram: as `hostNames`, but boxes that would read the same
// (two redis servers that the apps both call "redis") add what tells them apart, even what their
// label already says (an address that is also the label).
export function hostLabels(entries: ServiceEntry[]): { label: string; detail: string }[] {
  const names = entries.map(hostNames);
  const added = tellApart(entries.map((_, i) => i), (i) => `${str(entries[i].kind)}\u0000${names[i].label}\u0000${names[i].detail}`,
                          TELLING.map((fact) => (i: number) => fact(entries[i])));
  return names.map((n, i) => {
    const extra = added[i].filter((v) => !n.detail.split(" · ").includes(v));
    // First: the box cuts its second line, and this is what the reader needs from it.
    return { label: n.label, detail: [...extra, n.detail].filter(Boolean).join(" · ") };
  });
}

// The two lines of each system's box, cut to fit: its name, and its kind with what tells it apart.
// Where names of one kind part only beyond the cut, and second lines of boxes whose first lines
// read alike, the cut keeps the part that differs in view.
export function hostLines(hosts: { entry: ServiceEntry; label: string; detail: string }[]): [string, string][] {
  const kinds = hosts.map((h) => str(h.entry.kind));
  const names = cutApart(hosts.map((h) => h.label), NAME_CHARS, kinds);
  const details = cutApart(hosts.map((h) => [h.entry.kind, h.detail].filter(Boolean).join(" · ")), DETAIL_CHARS,
                           hosts.map((_, i) => `${kinds[i]}\u0000${names[i]}`));
  return names.map((n, i) => [n, details[i]]);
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
  const appNames = cutApart(g.apps.map((a) => a.service || "app"), NAME_CHARS);
  const appBoxes: AppBox[] = g.apps.map((a, i) => ({
    id: `app${i}`, col: cols[i], x: 0, y: 0, w: BOX_W, h: APP_HEAD + APP_PAD + ROLE_H * Math.max(1, a.roles.length),
    service: a.service, name: appNames[i], roles: a.roles,
  }));
  const perCol = Math.ceil(g.hosts.length / Math.max(1, Math.ceil(g.hosts.length / HOSTS_PER_COL)));
  const names = hostLabels(g.hosts);
  const lines = hostLines(g.hosts.map((entry, i) => ({ entry, ...names[i] })));
  const hostBoxes: HostBox[] = g.hosts.map((entry, i) => ({
    id: `host${i}`, col: appCols + Math.floor(i / perCol), x: 0, y: 0, w: BOX_W, h: HOST_H, entry, ...names[i], lines: lines[i],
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

  const boxes: Box[] = [...appBoxes, ...hostBoxes];
  const lastCol = Math.max(-1, ...boxes.map((b) => b.col));

  // The wires: each edge and link as the boxes it joins, the rows it leaves and enters, and the
  // columns it crosses on its way. A call to an app further right crosses the columns in between;
  // a call back to an app in the same or an earlier column loops out to the right of its own
  // column, crosses every column back to the other app's and loops in from the left.
  interface Wire {
    id: string;
    from: Box;
    to: Box;
    y1: () => number;
    y2: () => number;
    back: boolean;
    cols: number[];
    width: number;
    lanes: number[]; // the y at which it crosses each of its columns
    edge: Omit<MapEdge, "d">;
  }
  const wires: Wire[] = [];
  const wire = (id: string, from: Box, y1: () => number, to: Box, y2: () => number, edge: Omit<MapEdge, "d">) => {
    const back = to.col <= from.col;
    const cols: number[] = [];
    if (back) for (let c = from.col; c >= to.col; c--) cols.push(c);
    else for (let c = from.col + 1; c < to.col; c++) cols.push(c);
    wires.push({ id, from, to, y1, y2, back, cols, width: edge.width, lanes: [], edge });
  };
  g.edges.forEach((e, i) => {
    const a = appOf(str(e.service));
    const h = hostOf.get(str(e.peer));
    if (!a || !h) return;
    wire(`e${i}`, a, () => roleY(a, e.role), h, () => mid(h), {
      id: `e${i}`,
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
    wire(`l${i}`, a, () => roleY(a, l.role), b, () => roleY(b, l.to_role), {
      id: `l${i}`, reverse: false, width: edgeWidth(num(l.traces)),
      title: linkTitle({ service: str(l.service), to_service: str(l.to_service), traces: num(l.traces), total: num(l.total), errors: num(l.errors) }),
      href: formatRoute({ name: "section", section: "traces", q: filter("service", str(l.to_service)) }),
      failed: num(l.errors) > 0,
    });
  });

  // Loops into the first column need room on its left.
  const left = MARGIN + (wires.some((w) => w.back && w.to.col === 0) ? LOOP : 0);
  const colX = (col: number) => left + col * (BOX_W + COL_GAP);
  for (const b of boxes) b.x = colX(b.col);
  const byColumn = new Map<number, Box[]>();
  for (const b of boxes) add(byColumn, b.col, b);
  // Columns are centred on the tallest one.
  const centre = () => {
    const tops = new Map<number, number>();
    const heights = new Map<number, number>();
    for (const [col, column] of byColumn) {
      tops.set(col, column[0].y);
      heights.set(col, column[column.length - 1].y + column[column.length - 1].h - column[0].y);
    }
    const tallest = Math.max(0, ...heights.values());
    for (const b of boxes) b.y += MARGIN - (tops.get(b.col) ?? 0) + (tallest - (heights.get(b.col) ?? 0)) / 2;
  };
  centre();

  // Where a wire would cross each of its columns if it went straight: along the line between its
  // ends for a forward wire, evenly between its rows for one looping back.
  const ideal = (w: Wire, k: number) => {
    const [y1, y2] = [w.y1(), w.y2()];
    if (w.back) return y1 + ((y2 - y1) * (k + 1)) / (w.cols.length + 1);
    const x1 = w.from.x + w.from.w;
    return y1 + ((y2 - y1) * (colX(w.cols[k]) + BOX_W / 2 - x1)) / Math.max(1, w.to.x - x1);
  };
  // Each crossing goes through a gap of its column: above its first box (gap 0), between two boxes,
  // or below its last, the gap nearest to where the wire would go straight.
  const gapAt = (column: Box[], y: number) => {
    for (let k = 0; k < column.length; k++) {
      const b = column[k];
      if (y < b.y - PAD) return k;
      if (y <= b.y + b.h + PAD) return y - (b.y - PAD) < b.y + b.h + PAD - y ? k : k + 1;
    }
    return column.length;
  };
  const gaps = new Map<string, { wire: Wire; k: number }[]>(); // "column/gap" -> the crossings
  for (const w of wires) {
    w.cols.forEach((c, k) => add(gaps, `${c}/${gapAt(byColumn.get(c) ?? [], ideal(w, k))}`, { wire: w, k }));
  }
  // A gap between two boxes grows until its crossings pass side by side, clear of both boxes.
  for (const [col, column] of byColumn) {
    let shift = 0;
    for (let k = 0; k < column.length; k++) {
      column[k].y += shift;
      const through = k > 0 ? (gaps.get(`${col}/${k}`) ?? []) : [];
      if (!through.length) continue;
      const room = column[k].y - (column[k - 1].y + column[k - 1].h);
      const need = 2 * clearance(Math.max(...through.map((c) => c.wire.width))) + (through.length - 1) * LANE;
      if (room < need) {
        column[k].y += need - room;
        shift += need - room;
      }
    }
  }
  centre();
  // The crossings of a gap in the order of where they would go straight, each as near that as
  // the others and the gap's boxes allow.
  for (const [key, list] of gaps) {
    const [col, k] = key.split("/").map(Number);
    const column = byColumn.get(col) ?? [];
    const above = k > 0 ? column[k - 1].y + column[k - 1].h : -Infinity;
    const below = k < column.length ? column[k].y : Infinity;
    const want = list.map((c) => ({ ...c, y: ideal(c.wire, c.k) }))
      .sort((a, b) => a.y - b.y || a.wire.y2() - b.wire.y2() || a.wire.y1() - b.wire.y1());
    const ys = want.map((c) => c.y);
    for (let j = 0; j < ys.length; j++) {
      ys[j] = Math.max(ys[j], above + clearance(want[j].wire.width), j ? ys[j - 1] + LANE : -Infinity);
    }
    for (let j = ys.length - 1; j >= 0; j--) {
      ys[j] = Math.min(ys[j], below - clearance(want[j].wire.width), j < ys.length - 1 ? ys[j + 1] - LANE : Infinity);
    }
    want.forEach((c, j) => (c.wire.lanes[c.k] = ys[j]));
  }
  // Crossings above the tallest column move everything down.
  const top = Math.min(MARGIN, ...wires.flatMap((w) => w.lanes.map((y) => y - clearance(w.width))));
  if (top < MARGIN) {
    for (const b of boxes) b.y += MARGIN - top;
    for (const w of wires) w.lanes = w.lanes.map((y) => y + MARGIN - top);
  }
  const bottom = Math.max(MARGIN, ...boxes.map((b) => b.y + b.h), ...wires.flatMap((w) => w.lanes.map((y) => y + clearance(w.width))));

  // The paths: bends through the space between columns, where no box stands, and straight through
  // a column in the wire's gap.
  const bend = (x1: number, y1: number, x2: number, y2: number) => {
    const xm = (x1 + x2) / 2;
    return ` C${xm},${y1} ${xm},${y2} ${x2},${y2}`;
  };
  const edges: MapEdge[] = wires.map((w) => {
    let [x, y] = [w.from.x + w.from.w, w.y1()];
    let d = `M${x},${y}`;
    w.cols.forEach((c, k) => {
      // Level before the column's edge, so the bend keeps clear of the corners of the gap's boxes.
      const reach = clearance(w.width) + 2;
      const [near, far] = w.back ? [colX(c) + BOX_W + reach, colX(c) - reach] : [colX(c) - reach, colX(c) + BOX_W + reach];
      if (w.back && k === 0) d += ` C${x + LOOP},${y} ${x + LOOP},${w.lanes[k]} ${near},${w.lanes[k]}`;
      else d += bend(x, y, near, w.lanes[k]);
      d += ` L${far},${w.lanes[k]}`;
      [x, y] = [far, w.lanes[k]];
    });
    const [x2, y2] = [w.to.x, w.y2()];
    d += w.back ? ` C${x2 - LOOP},${y} ${x2 - LOOP},${y2} ${x2},${y2}` : bend(x, y, x2, y2);
    return { ...w.edge, d };
  });
  return {
    apps: appBoxes, hosts: hostBoxes, edges,
    width: lastCol < 0 ? 0 : left + MARGIN + (lastCol + 1) * BOX_W + lastCol * COL_GAP + 80,
    height: bottom + MARGIN, hidden: g.hidden,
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
  const names = hostLabels(hosts);
  hosts.forEach((h, i) => {
    const { label, detail } = names[i];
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
