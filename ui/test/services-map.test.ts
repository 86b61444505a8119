import assert from "node:assert/strict";
import { test } from "node:test";
import type { AppEntry, EdgeEntry, LinkEntry, ServiceEntry, Services } from "../src/list-types";
import { hostLabels, layoutServices, servicesMermaid, type Box, type MapLayout } from "../src/services-map";

// Points along an SVG path of M, L and C commands.
function sample(d: string): number[][] {
  const out: number[][] = [];
  let at = [0, 0];
  for (const [, cmd, args] of d.matchAll(/([MCL])([^MCL]*)/g)) {
    const n = args.trim().split(/[\s,]+/).map(Number);
    if (cmd === "M") {
      at = [n[0], n[1]];
      out.push(at);
      continue;
    }
    for (let i = 1; i <= 60; i++) {
      const t = i / 60;
      const u = 1 - t;
      const p = (k: number) => cmd === "L" ? at[k] + (n[k] - at[k]) * t
        : u * u * u * at[k] + 3 * u * u * t * n[k] + 3 * u * t * t * n[2 + k] + t * t * t * n[4 + k];
      out.push([p(0), p(1)]);
    }
    at = cmd === "L" ? [n[0], n[1]] : [n[4], n[5]];
  }
  return out;
}

const distance = ([x, y]: number[], b: Box) =>
  Math.hypot(Math.max(b.x - x, 0, x - (b.x + b.w)), Math.max(b.y - y, 0, y - (b.y + b.h)));

// The room an edge's stroke keeps from the boxes it passes: from its side, not its middle line.
const CLEAR = 10;

const app = (service: string, role = "web"): AppEntry => ({ service, role, traces: 5, errors: 0, total: 100, last_seen: 1, runtime: null });
const host = (id: string, kind = "database"): ServiceEntry =>
  ({ id, kind, system: kind, address: id, port: null, namespace: null, aliases: [], calls: 10, total: 100, errors: 0, last_seen: 1 });
const edge = (service: string, peer: string, calls = 10, role = "web"): EdgeEntry =>
  ({ service, role, peer, direction: "out", traces: 5, calls, total: 100, errors: 0 });
const link = (service: string, to: string, role = "web", toRole = "web"): LinkEntry =>
  ({ service, role, to_service: to, to_role: toRole, peer: null, traces: 3, total: 40, errors: 0 });

// Checks every edge of the layout: it keeps clear of each box it neither leaves nor enters, stays
// inside the drawing, and where edges cross a column between boxes they do so apart, not bundled.
function assertClear(name: string, map: Services, layout: MapLayout) {
  const appBox = (service: string) => layout.apps.find((a) => a.service === service) as Box;
  const hostBox = (id: string) => layout.hosts.find((h) => h.entry.id === id) as Box;
  const boxes: Box[] = [...layout.apps, ...layout.hosts];
  const crossings = new Map<Box, { id: string; y: number }[]>();
  for (const e of layout.edges) {
    const i = Number(e.id.slice(1));
    const [from, to] = e.id[0] === "e"
      ? [appBox(map.edges[i].service), hostBox(map.edges[i].peer)]
      : [appBox(map.links[i].service), appBox(map.links[i].to_service)];
    const points = sample(e.d);
    for (const p of points) {
      assert.ok(p[0] >= 0 && p[0] <= layout.width && p[1] >= 0 && p[1] <= layout.height,
                `${name}: ${e.title} leaves the drawing at ${p.map(Math.round)}`);
      for (const b of boxes) {
        if (b === from || b === to) continue;
        const d = distance(p, b);
        assert.ok(d >= e.width / 2 + CLEAR - 1e-9, `${name}: ${e.title} passes ${d.toFixed(3)} px from ${b.id} at ${p.map(Math.round)} (width ${e.width.toFixed(2)})`);
      }
    }
    // Where it crosses the middle of a column that holds neither end.
    for (const b of boxes) {
      if (b === from || b === to || b.col === from.col || b.col === to.col) continue;
      const mid = b.x + b.w / 2;
      const near = points.filter((p) => Math.abs(p[0] - mid) < 2);
      if (!near.length) continue;
      const list = crossings.get(boxes.find((c) => c.col === b.col) as Box) ?? [];
      list.push({ id: e.id, y: near[0][1] });
      crossings.set(boxes.find((c) => c.col === b.col) as Box, list);
    }
  }
  for (const [column, list] of crossings) {
    const ys = [...new Set(list.map((c) => `${c.id}:${c.y}`))].map((s) => Number(s.split(":")[1])).sort((a, b) => a - b);
    for (let k = 1; k < ys.length; k++) {
      assert.ok(ys[k] - ys[k - 1] >= 4, `${name}: edges cross column ${column.col} bundled at y ${ys[k - 1].toFixed(1)} and ${ys[k].toFixed(1)}`);
    }
  }
}

const PEERS = ["db", "cache", "queue", "api", "mail", "search"];

const cases: [string, Services][] = [
  // The one that showed it: shop calls billing, and its edges to its systems pass billing's box.
  ["shop's edges past billing", {
    apps: [app("shop"), app("billing")],
    links: [link("shop", "billing")],
    edges: [...PEERS.map((p, i) => edge("shop", p, 10 ** (i % 4))), edge("billing", "db")],
    services: PEERS.map((p) => host(p)),
  }],
  ["a chain of apps, edges crossing two columns of several boxes", {
    apps: [app("shop"), app("billing"), app("ledger"), app("mailer"), app("audit"), app("search")],
    links: [link("shop", "billing"), link("shop", "ledger"), link("billing", "mailer"), link("ledger", "audit"), link("ledger", "search")],
    edges: [...PEERS.map((p) => edge("shop", p, 300)), ...PEERS.slice(0, 3).map((p) => edge("billing", p)), edge("mailer", "mail")],
    services: PEERS.map((p) => host(p)),
  }],
  ["a second column of systems", {
    apps: [app("shop"), app("worker")],
    links: [],
    edges: Array.from({ length: 30 }, (_, i) => edge(i % 2 ? "shop" : "worker", `db${i}`, 1 + i)),
    services: Array.from({ length: 30 }, (_, i) => host(`db${i}`)),
  }],
  ["calls back to an app in the same or an earlier column, and between roles of one app", {
    apps: [app("shop"), app("shop", "worker"), app("billing"), app("ledger")],
    links: [link("shop", "billing"), link("billing", "ledger"), link("ledger", "shop"), link("shop", "shop", "web", "worker"), link("billing", "billing", "web", "web")],
    edges: [edge("shop", "db"), edge("ledger", "cache"), edge("billing", "queue")],
    services: ["db", "cache", "queue"].map((p) => host(p)),
  }],
  // As the console showed it: three apps, the heaviest edge (6 px) from shop to redis past billing.
  ["a 6 px edge past a box", {
    apps: [app("shop"), app("billing"), app("shop", "worker"), app("mailer")],
    links: [link("shop", "billing"), link("billing", "mailer")],
    edges: [edge("shop", "redis", 100_000), edge("shop", "db", 3300), edge("billing", "db", 60), edge("billing", "redis", 60),
            edge("shop", "smtp", 40, "worker"), edge("mailer", "smtp", 12)],
    services: [host("redis"), host("db"), host("smtp", "mail")],
  }],
];

test("edges keep clear of the boxes they do not start or end at, and cross columns apart", () => {
  for (const [name, map] of cases) assertClear(name, map, layoutServices(map));
});

test("systems whose boxes would read the same show what tells them apart", () => {
  const sys = (id: string, over: Partial<ServiceEntry>): ServiceEntry => ({ ...host(id), address: null, ...over });
  const cases: [string, ServiceEntry[], [string, string][]][] = [
    // name, systems, each box's two lines as label and detail
    ["one redis by its alias, one by its address that is also its name", [
      sys("database:redis", { system: "redis", aliases: ["redis"] }),
      sys("database:redis/redis:6379", { system: "redis", address: "redis", port: 6379 }),
    ], [["redis", ""], ["redis", "redis:6379"]]],
    ["one name on two ports reads apart already", [
      sys("database:postgresql/db:5432", { system: "postgresql", address: "db", port: 5432, aliases: ["default"] }),
      sys("database:postgresql/db:5433", { system: "postgresql", address: "db", port: 5433, aliases: ["default"] }),
    ], [["default", "postgresql · db:5432"], ["default", "postgresql · db:5433"]]],
    ["two alike but for their id", [
      sys("database:sql/a", { system: "sql", namespace: "shop" }),
      sys("database:sql/b", { system: "sql", namespace: "shop" }),
    ], [["shop", "database:sql/a · sql"], ["shop", "database:sql/b · sql"]]],
    ["a label shared across kinds reads apart already", [
      sys("cache:redis/default", { kind: "cache", system: "redis", namespace: "default" }),
      sys("database:redis/default", { kind: "database", system: "redis", namespace: "default" }),
    ], [["default", "redis"], ["default", "redis"]]],
  ];
  for (const [name, entries, want] of cases) {
    const got = hostLabels(entries).map((n) => [n.label, n.detail]);
    assert.deepEqual(got, want, name);
    const lines = entries.map((e, i) => `${e.kind}\u0000${got[i][0]}\u0000${got[i][1]}`);
    assert.equal(new Set(lines).size, entries.length, `${name}: every box reads differently`);
  }
  // The diagram and its Mermaid text use the same names.
  const map: Services = { apps: [app("shop")], links: [], edges: [edge("shop", "database:redis"), edge("shop", "database:redis/redis:6379")],
                          services: cases[0][1] };
  assert.deepEqual(layoutServices(map).hosts.map((h) => [h.label, h.detail]).sort(), [["redis", ""], ["redis", "redis:6379"]]);
  assert.match(servicesMermaid(map), /host1\[\("redis \(redis:6379\)"\)\]/);
});

test("the boxes' lines, cut to fit, keep in view where boxes that read alike part", () => {
  const sys = (id: string, over: Partial<ServiceEntry>): ServiceEntry => ({ ...host(id), address: null, ...over });
  const cases: [string, ServiceEntry[], [string, string][]][] = [
    // name, systems, each box's two lines as shown
    ["one database name on two ports of a long host", [
      sys("database:postgresql/orders-db.internal:5432/orders", { system: "postgresql", address: "orders-db.internal", port: 5432, namespace: "orders" }),
      sys("database:postgresql/orders-db.internal:5433/orders", { system: "postgresql", address: "orders-db.internal", port: 5433, namespace: "orders" }),
    ], [["orders", "database…db.internal:5432"], ["orders", "database…db.internal:5433"]]],
    ["two long hosts that part after their first 24 characters", [
      sys("http:https/payments-gateway.eu-west-1.production.example.com", { kind: "http", system: "https", address: "payments-gateway.eu-west-1.production.example.com" }),
      sys("http:https/payments-gateway.eu-west-1.staging.example.com", { kind: "http", system: "https", address: "payments-gateway.eu-west-1.staging.example.com" }),
    ], [["payment…production.exam…", "http · https"], ["payment…staging.example…", "http · https"]]],
    ["boxes whose names read apart keep plain cuts", [
      sys("database:postgresql/a", { system: "postgresql", address: "a-very-long-database-host.internal.example", port: 5432, namespace: "orders" }),
      sys("database:postgresql/b", { system: "postgresql", address: "a-very-long-database-host.internal.example", port: 5433, namespace: "users" }),
    ], [["orders", "database · postgresql · a-ver…"], ["users", "database · postgresql · a-ver…"]]],
  ];
  for (const [name, services, want] of cases) {
    const map: Services = { apps: [app("shop")], links: [], edges: services.map((s) => edge("shop", s.id)), services };
    const byId = new Map(layoutServices(map).hosts.map((h) => [h.entry.id, h.lines]));
    assert.deepEqual(services.map((s) => byId.get(s.id)), want, name);
  }
  // Apps' names too.
  const apps = layoutServices({ apps: [app("checkout-service-eu-west-production"), app("checkout-service-eu-west-staging")],
                                links: [], edges: [], services: [] }).apps.map((a) => a.name);
  assert.equal(new Set(apps).size, 2, JSON.stringify(apps));
  assert.ok(apps.every((a) => [...a].length <= 24), JSON.stringify(apps));
});
