import assert from "node:assert/strict";
import { test } from "node:test";
import type { Services } from "../src/list-types";
import {
  callsEmptyText, callsEmptyTitle, edgeTitle, errorTitleParts, firstAndMore, hitRate, hitsOfText, inRequests,
  issueSummaryLine, linkTitle, showWithText, upToText,
} from "../src/list-texts";
import { filtersFor } from "../src/components/filters";
import { mergeRows } from "../src/paged";
import { callSystem } from "../src/sections";
import { BOX_W, COL_GAP, MAX_HOSTS, edgeWidth, layoutServices, mermaidLabel, servicesMermaid } from "../src/services-map";

const store = new Map<string, string>();
(globalThis as { localStorage?: unknown }).localStorage = {
  getItem: (k: string) => store.get(k) ?? null,
  setItem: (k: string, v: string) => void store.set(k, v),
  removeItem: (k: string) => void store.delete(k),
};
const { storage } = await import("../src/storage");
const { fittingZoom } = await import("../src/views/services");

test("call systems take the table's texts, else the counts' label, a known name or the system itself", () => {
  const pick = (s: ReturnType<typeof callSystem>) => [s.system, s.family, s.label, s.one, s.many, s.target, s.ops.join(" ")];
  const cases: [[string, string?, string?], string[]][] = [
    [["sql"], ["sql", "sql", "Database", "query", "queries", "Database", "SELECT INSERT UPDATE DELETE"]],
    // The counts' own label never replaces a known system's.
    [["sql", "sql", "PostgreSQL"], ["sql", "sql", "Database", "query", "queries", "Database", "SELECT INSERT UPDATE DELETE"]],
    [["http", "http", "HTTP"], ["http.client", "http", "HTTP calls", "HTTP call", "HTTP calls", "Host", "GET POST PUT PATCH DELETE"]],
    [["cassandra"], ["cassandra", "datastore", "Cassandra", "Cassandra query", "Cassandra queries", "Keyspace", "SELECT INSERT UPDATE DELETE"]],
    [["grpc"], ["grpc", "rpc", "gRPC", "gRPC call", "gRPC calls", "Service", ""]],
    [["sqs"], ["sqs", "messaging", "Amazon SQS", "SQS message", "SQS messages", "Queue", "publish"]],
    [["scylla", "datastore", "ScyllaDB"], ["scylla", "datastore", "ScyllaDB", "ScyllaDB command", "ScyllaDB commands", "Database", ""]],
    [["neo4j", "datastore", ""], ["neo4j", "datastore", "Neo4j", "Neo4j command", "Neo4j commands", "Database", ""]],
    [["google_pubsub", "messaging"], ["google_pubsub", "messaging", "Google Pub/Sub", "Google Pub/Sub message", "Google Pub/Sub messages", "Destination", "publish"]],
    [["aws-api", "http"], ["aws-api", "http", "AWS", "AWS HTTP call", "AWS HTTP calls", "Host", ""]],
    [["jsonrpc", "rpc"], ["jsonrpc", "rpc", "JSON-RPC", "JSON-RPC call", "JSON-RPC calls", "Service", ""]],
    [["clickhouse", "sql"], ["clickhouse", "sql", "Clickhouse", "Clickhouse query", "Clickhouse queries", "Database", ""]],
    [["keydb", "redis"], ["keydb", "redis", "Keydb", "Keydb command", "Keydb commands", "Instance", ""]],
    [["valkey", "cache"], ["valkey", "cache", "Valkey", "Valkey cache call", "Valkey cache calls", "Cache", ""]],
    [["ödb", "datastore"], ["ödb", "datastore", "Ödb", "Ödb command", "Ödb commands", "Database", ""]],
  ];
  for (const [args, want] of cases) assert.deepEqual(pick(callSystem(...args)), want, args.join(" "));
  assert.equal(callSystem("nats", "messaging").description, "NATS messages your app makes: how often, how long they take, how often they fail.");
  assert.equal(callSystem("redis").description, "Redis commands your app runs: which keys, how often, how long they take, how often they fail.");
});

test("a calls section filters by time, its target label, operation and outcome, and the redis family by Via", () => {
  const buttons = (view: string, family?: string) =>
    filtersFor(view, family).map((d) => {
      if (d.kind === "time") return "Time";
      const options = typeof d.options === "function" ? d.options(null) : d.options;
      return d.kind === "multi" && d.key !== "target" ? `${d.label}(${options.map((o) => o.label).join(" ")})` : d.label;
    });
  assert.deepEqual(buttons("calls/sql"), ["Time", "Database", "Operation(SELECT INSERT UPDATE DELETE)", "Outcome"]);
  assert.deepEqual(buttons("calls/redis", "redis").slice(3),
                   ["Outcome", "Via(The app A cache A task queue)"]);
  // A system without an entry takes its family's operations and, for the redis family, Via.
  assert.deepEqual(buttons("calls/keydb", "redis"), ["Time", "Instance", "Operation()", "Outcome", "Via(The app A cache A task queue)"]);
  assert.deepEqual(buttons("calls/nats", "messaging"), ["Time", "Destination", "Operation(publish)", "Outcome"]);
  assert.deepEqual(buttons("calls/zookeeper"), ["Time", "Target", "Operation()", "Outcome"]);
});

test("texts with counts take the singular for one and the plural otherwise", () => {
  assert.equal(issueSummaryLine(1, 1, "3m ago", "just now"), "1 event · in 1 stored request · first seen 3m ago · last seen just now");
  assert.equal(issueSummaryLine(1234, 0, "2d ago", "5s ago"), "1,234 events · in 0 stored requests · first seen 2d ago · last seen 5s ago");
  assert.equal(inRequests(1), "in 1 request");
  assert.equal(inRequests(12), "in 12 requests");
  assert.equal(hitsOfText(0, 1), "0 of 1 get");
  assert.equal(hitsOfText(3, 4000), "3 of 4,000 gets");
  assert.equal(showWithText(1, "query"), "Show 1 request with this query");
  assert.equal(showWithText(7, "Redis command"), "Show 7 requests with this Redis command");
  assert.equal(upToText(3), "up to 3 in one");
  assert.equal(hitRate(3, 1), "75.0%");
  assert.equal(hitRate(null, null), "—");
  const sql = callSystem("sql");
  assert.deepEqual([callsEmptyTitle(sql, false), callsEmptyText(sql, false)], ["No queries yet", "Queries your app makes show up here."]);
  assert.deepEqual([callsEmptyTitle(sql, true), callsEmptyText(sql, true)], ["No queries match", "Try a broader search, or another filter."]);
  const http = callSystem("http");
  assert.deepEqual([callsEmptyTitle(http, false), callsEmptyText(http, false)], ["No HTTP calls yet", "HTTP calls your app makes show up here."]);
  assert.equal(callsEmptyText(callSystem("neo4j", "datastore"), false), "Neo4j commands your app makes show up here.");
  assert.equal(firstAndMore(["a", "b"], 2), "a, b");
  assert.equal(firstAndMore(["a", "b", "c", "d"], 3), "a, b, c +1 more");
  assert.equal(firstAndMore([], 2), "");
  assert.deepEqual(errorTitleParts("KeyError: 'id': missing"), ["KeyError", "'id': missing"]);
  assert.deepEqual(errorTitleParts("N+1 queries"), ["N+1 queries", ""]);
  assert.equal(edgeTitle({ service: "shop", role: "web", calls: 1, traces: 1, total: 2300, errors: 0 }),
               "shop web: 1 call in 1 trace, 2.3 ms. Click for the traces.");
  assert.equal(edgeTitle({ service: "shop", role: null, calls: 18, traces: 6, total: 1_240_000, errors: 2 }),
               "shop: 18 calls in 6 traces, 1.24 s · 2 failed. Click for the traces.");
  assert.equal(linkTitle({ service: "shop", to_service: "billing", traces: 3, total: 45_000, errors: 1 }),
               "shop → billing: 3 served, 45 ms · 1 failed. Click for them.");
});

const small: Services = {
  apps: [
    { service: "shop", role: "web", traces: 6, errors: 1, total: 900, last_seen: 1, runtime: "Python 3.12 · django 5.1" },
    { service: "shop", role: "worker", traces: 2, errors: 0, total: 100, last_seen: 1, runtime: null },
    { service: 'bill"ing', role: "", traces: 1, errors: 0, total: 50, last_seen: 1, runtime: null },
  ],
  edges: [
    { service: "shop", role: "web", peer: "database:postgresql/db:5432/shop", direction: "out", traces: 6, calls: 18, total: 700, errors: 0 },
    { service: "shop", role: "worker", peer: "queue:redis", direction: "in", traces: 2, calls: 2, total: 30, errors: 0 },
    // A trace without "service.role" stores its kind as the role of its peers.
    { service: 'bill"ing', role: "http", peer: "http:https/api.<pay>#1.example:443", direction: "out", traces: 1, calls: 1, total: 20, errors: 1 },
  ],
  links: [{ service: "shop", role: "web", to_service: 'bill"ing', to_role: null, peer: null, traces: 3, total: 45, errors: 0 }],
  services: [
    { id: "database:postgresql/db:5432/shop", kind: "database", system: "postgresql", address: "db", port: 5432, namespace: "shop",
      aliases: ["default"], calls: 18, total: 700, errors: 0, last_seen: 1 },
    { id: "queue:redis", kind: "queue", system: "redis", address: null, port: null, namespace: null, aliases: [], calls: 0, total: 0, errors: 0, last_seen: 1 },
    { id: "http:https/api.<pay>#1.example:443", kind: "http", system: "https", address: "api.<pay>#1.example", port: 443, namespace: null,
      aliases: [], calls: 1, total: 20, errors: 1, last_seen: 1 },
  ],
};

test("the services map as a Mermaid flowchart: apps as subgraphs, labels and edges escaped", () => {
  assert.equal(servicesMermaid(small), [
    "flowchart LR",
    '  subgraph app0["shop"]',
    '    app0_0["web · Python 3.12 · django 5.1"]',
    '    app0_1["worker"]',
    "  end",
    '  subgraph app1["bill#quot;ing"]',
    '    app1_0["app"]',
    "  end",
    '  host0[("shop (postgresql · db:5432)")]',
    '  host1["redis"]',
    '  host2["api.#lt;pay#gt;#35;1.example (https)"]',
    '  app0_0 -->|"18 calls"| host0',
    '  host1 -->|"2 calls"| app0_1',
    '  app1_0 -->|"1 call"| host2',
    '  app0_0 -.->|"3 served"| app1_0',
    "",
  ].join("\n"));
  assert.equal(mermaidLabel('a "b"\n<script>&`x` #1'), '"a #quot;b#quot; #lt;script#gt;#amp;#96;x#96; #35;1"');
  assert.equal(servicesMermaid({ apps: [], edges: [], links: [], services: [] }), "flowchart LR\n");
});

// Points along an SVG path of M, C and L commands, 20 per segment.
function trace(d: string): number[][] {
  const out: number[][] = [];
  let at = [0, 0];
  for (const [, cmd, args] of d.matchAll(/([MCL])([^MCL]*)/g)) {
    const n = args.trim().split(/[\s,]+/).map(Number);
    if (cmd === "M") at = [n[0], n[1]];
    for (let i = 1; i <= 20 && cmd !== "M"; i++) {
      const t = i / 20;
      if (cmd === "L") out.push([at[0] + (n[0] - at[0]) * t, at[1] + (n[1] - at[1]) * t]);
      else {
        const u = 1 - t;
        const p = (k: number) => u * u * u * at[k] + 3 * u * u * t * n[k] + 3 * u * t * t * n[2 + k] + t * t * t * n[4 + k];
        out.push([p(0), p(1)]);
      }
    }
    if (cmd === "C") at = [n[4], n[5]];
    if (cmd === "L") at = [n[0], n[1]];
  }
  return out;
}

test("the diagram puts each app and system in a box, apps before the systems they call, none overlapping", () => {
  const layout = layoutServices(small);
  assert.deepEqual(layout.apps.map((a) => [a.service, a.col, a.roles.map((r) => r.role)]),
                   [["shop", 0, ["web", "worker"]], ['bill"ing', 1, [""]]]);
  assert.deepEqual(layout.hosts.map((h) => [h.label, h.col]), [["shop", 2], ["redis", 2], ["api.<pay>#1.example", 2]]);
  assert.equal(layout.hosts[0].x, layout.apps[0].x + 2 * (BOX_W + COL_GAP));
  assert.equal(layout.edges.length, 4);
  // Each arrow leaves its app's role row on the right and reaches its system's left side; the one
  // to a system two columns away passes the app between them through a gap, not across its box.
  const ends = (d: string) => {
    const points = [...d.matchAll(/(-?[\d.]+),(-?[\d.]+)/g)].map((m) => [Number(m[1]), Number(m[2])]);
    return [points[0], points[points.length - 1], points];
  };
  const [shop, billing] = layout.apps;
  const [db, queue] = layout.hosts;
  const [start, end, points] = ends(layout.edges[0].d);
  assert.deepEqual(start, [shop.x + shop.w, shop.y + 32 + 12]);
  assert.deepEqual(end, [db.x, db.y + db.h / 2]);
  const inside = ([x, y]: number[]) => x > billing.x && x < billing.x + billing.w && y > billing.y && y < billing.y + billing.h;
  assert.equal(trace(layout.edges[0].d).some(inside), false, "the arrow goes around the box in its way");
  assert.ok(points.length > 4);
  const [inStart, inEnd] = ends(layout.edges[1].d);
  assert.deepEqual([inStart, inEnd], [[shop.x + shop.w, shop.y + 32 + 24 + 12], [queue.x, queue.y + queue.h / 2]]);
  assert.deepEqual(layout.edges.map((e) => e.reverse), [false, true, false, false]);
  assert.equal(layout.edges.find((e) => e.id === "e0")?.href, "#/traces?q=service%3Ashop%20peer%3Adatabase%3Apostgresql%2Fdb%3A5432%2Fshop");
  assert.equal(layout.edges.find((e) => e.id === "l0")?.href, `#/traces?q=${encodeURIComponent('service:"bill\\"ing"')}`);
  assert.deepEqual(layout.edges.map((e) => e.failed), [false, false, true, false]);

  const many: Services = {
    apps: ["a", "b", "c", "d", "e"].map((s) => ({ service: s, role: "web", traces: 1, errors: 0, total: 1, last_seen: 1, runtime: null })),
    links: [], edges: [], services: [],
  };
  for (let i = 0; i < 200; i++) {
    const id = `database:pg/db${i}`;
    many.services.push({ id, kind: i % 3 ? "database" : "cache", system: "pg", address: `db${i}`, port: null, namespace: null,
                         aliases: [], calls: i, total: i, errors: 0, last_seen: 1 });
    many.edges.push({ service: many.apps[i % 5].service, role: "web", peer: id, direction: "out", traces: 1, calls: i, total: i, errors: 0 });
  }
  const big = layoutServices(many);
  assert.equal(big.hosts.length, MAX_HOSTS);
  assert.equal(big.hidden, 200 - MAX_HOSTS);
  assert.ok(big.hosts.every((h) => Number(h.entry.total) >= 160), "the heaviest systems are drawn");
  const boxes = [...big.apps, ...big.hosts];
  for (const a of boxes) {
    for (const b of boxes) {
      if (a === b) continue;
      const apart = a.x + a.w <= b.x || b.x + b.w <= a.x || a.y + a.h <= b.y || b.y + b.h <= a.y;
      assert.ok(apart, `${a.id} and ${b.id} overlap`);
    }
  }
  // Kinds stay together: databases first, then caches.
  const kinds = big.hosts.map((h) => h.entry.kind);
  assert.ok(kinds.includes("cache") && kinds.lastIndexOf("database") < kinds.indexOf("cache"));

  const empty = layoutServices({ apps: [], edges: [], links: [], services: [] });
  assert.deepEqual([empty.apps.length, empty.hosts.length, empty.width], [0, 0, 0]);
  const lone = layoutServices({ apps: [many.apps[0]], edges: [], links: [], services: [] });
  assert.equal(lone.apps.length, 1);
  assert.ok(lone.width > 0 && lone.height > 0);
});

test("arrows grow with the log of their calls, up to 6 px", () => {
  assert.deepEqual([1, 10, 100, 1e6, 0].map(edgeWidth), [1, 2.5, 4, 6, 1]);
});

test("the diagram's zoom: a stored level when valid, else the largest that fits, but never one too small to read", () => {
  for (const [value, want] of [["0.8", 0.8], ["1.5", 1.5], ["0.5", 0.5], ["0.75", null], ["2", null], ["", null]] as const) {
    store.set("quillbrook:map-zoom", value);
    assert.equal(storage.mapZoom(), want, value);
  }
  const cases: [number, number, number][] = [
    [1000, 2000, 1.5], [1000, 1000, 1], [1000, 1099, 1], [1000, 1100, 1.1], [1000, 950, 0.9], [1000, 900, 0.9],
    // Too wide to fit at a readable zoom: it opens at one and scrolls in its box.
    [1000, 899, 0.9], [1672, 1094, 0.9], [5000, 300, 0.9], [5000, 0, 0.9],
  ];
  for (const [width, available, zoom] of cases) assert.equal(fittingZoom(width, available), zoom, `${width} in ${available}`);
});

test("a refreshed first page goes above the loaded rows; rows it pushed off stay, each row once", () => {
  type Row = { id: string; v: number };
  const r = (id: string, v = 0): Row => ({ id, v });
  const ids = (rows: Row[] | null) => rows?.map((x) => x.id).join(" ") ?? null;
  const cases: [string, Row[] | null, Row[] | null, string | null][] = [
    ["nothing yet", null, null, null],
    ["the first page alone", [r("c"), r("b")], null, "c b"],
    // Coming back to a list: the kept rows show before its first page is read again.
    ["the kept rows before the first page", null, [r("c"), r("b"), r("a")], "c b a"],
    ["new rows above, the pushed-off row kept", [r("e"), r("d"), r("c")], [r("d"), r("c"), r("b"), r("a")], "e d c b a"],
    ["no overlap", [r("z")], [r("b"), r("a")], "z b a"],
    ["an empty first page", [], [r("b")], "b"],
  ];
  for (const [name, head, loaded, want] of cases) assert.equal(ids(mergeRows(head, loaded, (x) => x.id)), want, name);
  // The first page's copy of a row wins: it is the newer one.
  assert.deepEqual(mergeRows([r("a", 2)], [r("a", 1), r("b", 1)], (x) => x.id), [r("a", 2), r("b", 1)]);
});
