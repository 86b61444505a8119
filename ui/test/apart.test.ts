import assert from "node:assert/strict";
import { test } from "node:test";
import { apartLabels, cutApart, cutAround, tellApart } from "../src/apart";
import { issueFacts, issueShown } from "../src/issue-apart";
import { readDoc } from "../src/trace/doc";

test("rows that would read alike get the first facts that tell them apart, and only they", () => {
  type Row = { shown: string; db: string; host: string; id: string };
  const row = (shown: string, db: string, host: string, id: string): Row => ({ shown, db, host, id });
  const facts = [(r: Row) => r.db, (r: Row) => r.host, (r: Row) => r.id];
  const cases: [string, Row[], string[][]][] = [
    ["rows that differ get nothing", [row("a", "x", "h", "1"), row("b", "x", "h", "2")], [[], []]],
    ["a database alias tells two apart", [row("a", "default", "h", "1"), row("a", "replica", "h", "2")], [["default"], ["replica"]]],
    ["a fact all share is skipped for the next", [row("a", "default", "h1", "1"), row("a", "default", "h2", "2")], [["h1"], ["h2"]]],
    ["facts are added until every row reads apart", [
      row("a", "default", "h1", "1"), row("a", "replica", "h1", "2"), row("a", "replica", "h2", "3"),
    ], [["default", "h1"], ["replica", "h1"], ["replica", "h2"]]],
    ["an empty value is not shown, its neighbour's is", [row("a", "", "h", "1"), row("a", "replica", "h", "2")], [[], ["replica"]]],
    ["rows alike in every fact stay alike", [row("a", "d", "h", "1"), row("a", "d", "h", "1")], [[], []]],
    ["two groups are told apart each on its own", [
      row("a", "d1", "h", "1"), row("b", "d", "h1", "2"), row("a", "d2", "h", "3"), row("b", "d", "h2", "4"), row("c", "d", "h", "5"),
    ], [["d1"], ["h1"], ["d2"], ["h2"], []]],
  ];
  for (const [name, rows, want] of cases) assert.deepEqual(tellApart(rows, (r) => r.shown, facts), want, name);
});

test("a long name is cut so that where it parts from its neighbours stays in view", () => {
  const cases: [string, string[], number, string[]][] = [
    // name, texts, most characters, cut texts
    ["short texts stay whole", ["redis", "redis:6379"], 24, ["redis", "redis:6379"]],
    ["texts that part early are cut at the end", ["api.stripe.example.com/v1/charges", "api.paypal.example.com/v1/orders"], 16,
      ["api.stripe.exam…", "api.paypal.exam…"]],
    ["hosts that part after the cut keep the part that differs", [
      "payments-gateway.eu-west-1.production.example.com", "payments-gateway.eu-west-1.staging.example.com",
    ], 24, ["payment…production.exam…", "payment…staging.example…"]],
    ["ports that differ at the very end keep the address in view", [
      "database · postgresql · orders-db.internal:5432", "database · postgresql · orders-db.internal:5433",
    ], 30, ["database…db.internal:5432", "database…db.internal:5433"]],
    ["a lone long text is cut at the end", ["x".repeat(40)], 10, [`${"x".repeat(9)}…`]],
    ["letters beyond one unit of UTF-16 count as one and are not split", ["𝔸𝔹ℂ𝔻𝔼𝔽-one-and-more", "𝔸𝔹ℂ𝔻𝔼𝔽-one-and-less"], 12,
      ["𝔸𝔹ℂ…and-more", "𝔸𝔹ℂ…and-less"]],
    ["statements that part late keep their end", ["UPDATE stock SET qty = qty - %s WHERE sku = %s", "UPDATE stock SET qty = qty - %s WHERE id = %s"], 30,
      ["UPDATE st…%s WHERE sku = %s", "UPDATE st…%s WHERE id = %s"]],
  ];
  for (const [name, texts, max, want] of cases) {
    const got = cutApart(texts, max);
    assert.deepEqual(got, want, name);
    for (const t of got) assert.ok([...t].length <= max, `${name}: ${t} fits ${max}`);
    if (texts.length > 1) assert.equal(new Set(got).size, texts.length, `${name}: the cut texts read apart`);
  }
});

test("only texts of one group are compared, and a cut always fits", () => {
  const texts = ["orders-db.internal.example.com:5432", "orders-db.internal.example.com:5433", "orders-db.internal.example.com:5432"];
  // The first two are of one group and part at the port; the third, alone in its group, is cut at the end.
  assert.deepEqual(cutApart(texts, 20, ["a", "a", "b"]), ["orders…com:5432", "orders…com:5433", "orders-db.internal.…"]);
  // Too short for two cuts: the start alone.
  assert.equal(cutAround(texts[0], 8, 34), "orders-…");
  for (const max of [3, 5, 8, 13, 30]) {
    for (const at of [0, 5, 17, 30, 35]) {
      const cut = cutAround("orders-db.internal.example.com:5432", max, at);
      assert.ok([...cut].length <= max, `${max} ${at}: ${cut}`);
    }
  }
});

test("the line that tells an item apart is cut among the items it is told apart from", () => {
  type Row = { shown: string; target: string };
  const rows: Row[] = [
    { shown: "UPDATE stock", target: "orders-primary.eu-west-1.internal.example.com" },
    { shown: "UPDATE stock", target: "orders-replica.eu-west-1.internal.example.com" },
    { shown: "SELECT book", target: "orders-primary.eu-west-1.internal.example.com" },
  ];
  const texts = (labels: { text: string }[]) => labels.map((l) => l.text);
  const labels = apartLabels(rows, (r) => r.shown, [(r) => r.target], 20);
  assert.deepEqual(texts(labels), ["orders-primary.eu-w…", "orders-replica.eu-w…", ""]);
  assert.deepEqual(labels.map((l) => l.whole), [rows[0].target, rows[1].target, ""]);
  const ports = rows.slice(0, 2).map((r, i) => ({ ...r, target: `db.internal.example.com:${5432 + i}` }));
  assert.deepEqual(texts(apartLabels(ports, (r) => r.shown, [(r) => r.target], 16)), ["db.i…com:5432", "db.i…com:5433"]);
});

test("issues that read alike are told apart by the database, address or statement their spans name", () => {
  const span = (id: string, kind: string, attrs: Record<string, unknown>) => ({ id, parent_id: null, kind, name: "UPDATE stock", start: 0, duration: 1, attrs });
  const doc = readDoc({
    id: "T", kind: "http", name: "POST /stock", start: 0, duration: 10,
    spans: [
      span("a", "sql", { "db.alias": "replica", "db.fingerprint": "UPDATE stock SET qty = %s", "db.namespace": "orders",
                         "server.address": "orders-db", "server.port": 5433 }),
      span("b", "sql", { "db.fingerprint": "UPDATE stock SET qty = %s" }),
      span("c", "http.client", { "http.request.method": "POST", "url.full": "https://pay.example.com:8443/charge/42" }),
    ],
    issues: [
      { fingerprint: "f1", kind: "slow-sql", title: "Slow query: 340 ms · UPDATE stock", span_ids: ["a"] },
      { fingerprint: "f2", kind: "slow-sql", title: "Slow query: 120 ms · UPDATE stock", span_ids: ["b", "a"] },
      { fingerprint: "f3", kind: "slow-http", title: "Slow HTTP call", span_ids: ["c", "nowhere"] },
    ],
  });
  const cases: [string, string, string[]][] = [
    ["every fact of one span", "f1", ["replica", "orders", "orders-db:5433", "UPDATE stock SET qty = %s"]],
    ["an SQL call without an alias uses default; values of several spans", "f2", ["default, replica", "orders", "orders-db:5433", "UPDATE stock SET qty = %s"]],
    ["an HTTP call's host from its URL; a span id the trace lacks adds nothing", "f3", ["", "", "pay.example.com", "POST pay.example.com/charge/{id}"]],
    ["an issue the trace no longer holds", "f9", ["", "", "", ""]],
  ];
  for (const [name, fingerprint, want] of cases) assert.deepEqual(issueFacts(doc, fingerprint), want, name);
  const row = (title: string, culprit: string | null) =>
    ({ fingerprint: "", kind: "slow-sql", title, culprit, occurrences: 1, first_seen: 0, last_seen: 0, last_trace_id: null, endpoints: [] });
  assert.equal(issueShown(row("Slow query: 340 ms · UPDATE stock", "shop/stock.py:12")), issueShown(row("Slow query: 1,205 ms · UPDATE stock", "shop/stock.py:12")));
  assert.notEqual(issueShown(row("Slow query: 340 ms · UPDATE stock", "shop/stock.py:12")), issueShown(row("Slow query: 340 ms · UPDATE stock", "shop/stock.py:40")));
});
