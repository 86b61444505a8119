import assert from "node:assert/strict";
import { test } from "node:test";
import { CATEGORY_INDEX, httpParts, spanLabel, systemShares, templatizeIds } from "../src/trace/calls";
import { readDoc, readRelated, type TraceDoc } from "../src/trace/doc";
import { exploreEntries, groupOf } from "../src/trace/explore";
import { htmxHeaders, ranText, runtimeText, userRole } from "../src/trace/request-tab";
import { firstTab, tabKeyTarget, tabOfSpans, traceTabs } from "../src/trace/tabs";
import { logsByTime } from "../src/trace/record-tabs";
import { barPlace, blockRange } from "../src/trace/tree-rows";
import { labelWidth, lanePath, markAt, rulerStep, rulerTicks, timelineLanes } from "../src/trace/timeline";
import { offset } from "../src/trace/parts";
import {
  RowType, buildTree, filteredRows, hidesMarks, initialOpen, openTo, spanParents, timeByCategory, visibleRows,
} from "../src/trace/tree";

const T0 = 1_700_000_000_000_000;
const span = (id: string, parent: string | null, kind: string, name: string, start: number, duration: number, attrs = {}) =>
  ({ id, parent_id: parent, kind, name, start: T0 + start, duration, attrs });

function doc(extra: Record<string, unknown> = {}): TraceDoc {
  return readDoc({ id: "01J00000000000000000000001", kind: "http", name: "GET /orders", start: T0, duration: 100_000,
                   attrs: { "http.method": "GET", "http.route": "/orders/{id}", "http.path": "/orders/7", "http.status_code": 200 },
                   ...extra });
}

test("documents with missing or mistyped keys read as empty values, never as an exception", () => {
  const cases: unknown[] = [null, 42, "text", [], { spans: "no", logs: {}, errors: 3, issues: [null, 1], attrs: [] },
    { id: 7, kind: null, start: "soon", duration: -5, spans: [null, 5, { id: 1, start: "x", attrs: "y" }] }];
  for (const raw of cases) {
    const d = readDoc(raw);
    assert.equal(typeof d.id, "string");
    assert.ok(d.duration >= 0);
    assert.deepEqual(d.attrs.constructor, Object);
    const tree = buildTree(d, readRelated(raw));
    assert.ok(tree.n >= 0);
    assert.ok(traceTabs(d).length >= 3);
  }
  const d = readDoc({ spans: [{ id: 1, start: "x", attrs: "y" }] });
  assert.deepEqual(d.spans, [{ id: "", parent: "", kind: "", name: "", start: 0, duration: 0, status: "ok", attrs: {} }]);
});

test("parent ids that loop, name the span itself or name nothing leave every span under a root", () => {
  const d = doc({ spans: [
    span("a", "b", "view", "a", 0, 10), span("b", "a", "view", "b", 1, 10), // a two-span cycle
    span("c", "c", "view", "c", 2, 10), // its own parent
    span("d", "zz", "view", "d", 3, 10), // an unknown parent
    span("e", "d", "view", "e", 4, 10),
  ] });
  const parents = [...spanParents(d)];
  assert.equal(parents[2], -1);
  assert.equal(parents[3], -1);
  assert.equal(parents[4], 3);
  assert.ok(parents[0] === -1 || parents[1] === -1, "the cycle is cut once");
  assert.ok(!(parents[0] === 1 && parents[1] === 0));
  const tree = buildTree(d);
  assert.equal(tree.n, 5, "each span one row");
  assert.deepEqual([...tree.spanRow].every((r) => r >= 0), true);
});

test("a chain of 50,000 nested spans and 50,000 siblings build without deep recursion", () => {
  const chain = [];
  for (let i = 0; i < 50_000; i++) chain.push(span(`s${i}`, i ? `s${i - 1}` : null, "view", `f${i}`, i, 10));
  const deep = buildTree(doc({ spans: chain }));
  assert.equal(deep.n, 50_000);
  assert.equal(deep.depth[49_999], 49_999);
  assert.equal(deep.end[0], 50_000);
  const wide = [];
  for (let i = 0; i < 50_000; i++) wide.push(span(`w${i}`, null, "sql", "SELECT", i, 10, { "db.statement": `SELECT ${i % 7}` }));
  const flat = buildTree(doc({ spans: wide }));
  assert.equal(flat.groups.length, 7, "one row per repeated statement");
  assert.equal(visibleRows(flat, initialOpen(flat)).length, 7, "groups start closed");
});

test("repeated siblings form one row ×N; records are point rows placed by time", () => {
  const d = doc({
    spans: [
      span("v", null, "view", "orders", 0, 90_000),
      span("q1", "v", "sql", "SELECT", 10_000, 1000, { "db.statement": "SELECT * FROM item WHERE id = 1", "db.fingerprint": "SELECT * FROM item WHERE id = ?" }),
      span("t", "v", "template", "orders.html", 5_000, 2000),
      span("q2", "v", "sql", "SELECT", 12_000, 1000, { "db.statement": "SELECT * FROM item WHERE id = 2", "db.fingerprint": "SELECT * FROM item WHERE id = ?" }),
      span("q3", "v", "sql", "SELECT", 14_000, 1000, { "db.statement": "SELECT * FROM item WHERE id = 3", "db.fingerprint": "SELECT * FROM item WHERE id = ?" }),
      span("e", "v", "task.enqueue", "send_mail", 20_000, 500),
    ],
    logs: [{ time: T0 + 11_500, level: "info", logger: "app", message: "hi" },
           { time: T0 + 12_500, level: "info", logger: "app", message: "in the second query" }],
    errors: [{ time: T0 + 30_000, type: "ValueError", message: "bad", span_id: "v" }],
    issues: [{ fingerprint: "0123456789abcdef", kind: "n+1", title: "N+1", span_ids: ["q1", "q2", "q3"] }],
  });
  const tree = buildTree(d);
  const rows = visibleRows(tree, initialOpen(tree));
  const shape = [...rows].map((r) => [tree.type[r], tree.depth[r]]);
  // Under the view, by time: the template (5 ms), the group where its first query ran (10 ms), the
  // log (11.5 ms), the enqueue (20 ms) and the error (30 ms). The second log ran inside a query.
  assert.deepEqual(shape, [
    [RowType.Span, 0], [RowType.Span, 1], [RowType.Group, 1], [RowType.Log, 1], [RowType.Span, 1], [RowType.Error, 1],
  ]);
  const group = rows[2];
  assert.equal(tree.groups[tree.ref[group]].members.length, 3);
  assert.equal(tree.groups[tree.ref[group]].label, "SELECT * FROM item WHERE id = ?");
  assert.ok(hidesMarks(tree, group), "a closed group with marked spans shows a dot");
  const opened = initialOpen(tree);
  opened[group] = 1;
  assert.equal(visibleRows(tree, opened).length, 10);
  assert.deepEqual([...tree.logSpan], [0, 3], "records belong to the deepest span running when they were written");
  // With related traces, an enqueue without its run waits for a worker.
  const withRelated = buildTree(d, readRelated({ enqueued: [], via: {} }));
  assert.ok([...withRelated.type.subarray(0, withRelated.n)].includes(RowType.Waiting));
  const run = { id: "01J00000000000000000000002", kind: "task", name: "send_mail", start: T0 + 25_000, duration: 5000,
                status: "ok", task_state: "success" };
  const ran = buildTree(d, readRelated({ enqueued: [run], via: { [run.id]: "e" } }));
  const types = [...ran.type.subarray(0, ran.n)];
  assert.ok(types.includes(RowType.Run) && !types.includes(RowType.Waiting));
  // Opening the way to a span inside a closed group, and filtering keeps ancestors.
  const q3 = tree.spanRow[4];
  assert.ok(visibleRows(tree, openTo(tree, initialOpen(tree), q3)).includes(q3));
  const sqlOnly = filteredRows(tree, (r) => tree.type[r] === RowType.Span && d.spans[tree.ref[r]].kind === "sql");
  assert.deepEqual([...sqlOnly].map((r) => tree.type[r]), [RowType.Span, RowType.Group, RowType.Span, RowType.Span, RowType.Span]);
});

test("tabs: order, conditions and badges; the first tab; the tab that holds spans", () => {
  const plain = doc({ logs: [{ time: T0, level: "info", logger: "a", message: "m" }] });
  assert.deepEqual(traceTabs(plain).map((t) => t.id), ["request", "tree", "logs"], "no SQL, cache or HTTP calls: no such tabs");
  assert.equal(traceTabs(plain)[0].badge, "200 · 100 ms");
  assert.equal(traceTabs(plain)[2].badge, "1");
  const full = doc({
    spans: [span("q", null, "sql", "SELECT", 0, 2000), span("q2", null, "sql", "SELECT", 0, 3000), span("c", null, "cache", "get", 0, 1000),
            span("h", null, "http.client", "GET", 0, 5000, { "url.full": "https://api.example.com/x" })],
    errors: [{ type: "E", message: "m" }],
    issues: [{ kind: "error", title: "E", span_ids: [] }, { kind: "n+1", title: "N+1", span_ids: ["q", "q2"] }],
  });
  const tabs = traceTabs(full);
  assert.deepEqual(tabs.map((t) => `${t.label}:${t.badge}`),
    ["Request:200 · 100 ms", "Call tree:", "Error:1", "Issues:1", "Database:2 · 5.0 ms", "Cache:1 · 1.0 ms", "HTTP calls:1 · 5.0 ms", "Logs:0"]);
  assert.equal(firstTab(tabs, undefined), "error", "an error trace opens on Error");
  assert.equal(firstTab(tabs, "sql"), "sql", "unless the fragment names another shown tab");
  assert.equal(firstTab(tabs, "bogus", "issues"), "error");
  assert.equal(firstTab(traceTabs(plain), "sql", "issues"), "tree", "a tab not shown is not opened");
  assert.equal(firstTab(traceTabs(plain), undefined, "logs"), "logs", "the caller's preference");
  assert.equal(tabOfSpans(full, tabs, ["q", "q2"]), "sql");
  assert.equal(tabOfSpans(full, tabs, ["zz"]), "tree");
  const task = readDoc({ kind: "task", name: "t", start: 0, duration: 1_500_000, attrs: { "task.state": "FAILURE" } });
  assert.equal(traceTabs(task)[0].label, "Task");
  assert.equal(traceTabs(task)[0].badge, "failure · 1.50 s");
  assert.equal(traceTabs(readDoc({ kind: "command", status: "error" }))[0].badge, "failed · 0.0 ms");
});

test("call labels and time shares: ids templated, overlapping calls counted once", () => {
  assert.equal(templatizeIds("/users/42/orders/7"), "/users/{id}/orders/{id}");
  assert.equal(templatizeIds("v2/item_5/abc123"), "v2/item_5/abc123");
  const h = readDoc({ spans: [span("h", null, "http.client", "GET", 0, 1, { "url.full": "https://u:p@api.example.com:8443/orders/42?x=1", "http.request.method": "post" })] }).spans[0];
  assert.deepEqual(httpParts(h), { op: "POST", target: "api.example.com", template: "/orders/{id}" });
  assert.equal(spanLabel(h), "POST api.example.com/orders/{id}");
  const d = doc({ spans: [
    span("v", null, "view", "v", 0, 80_000),
    span("a", "v", "sql", "SELECT", 10_000, 20_000), span("b", "v", "sql", "SELECT", 20_000, 20_000), // overlap: 30 ms
    span("r", "v", "redis", "GET", 50_000, 5_000),
  ] });
  const shares = systemShares(d);
  assert.deepEqual(shares.map((s) => [s.system, s.time, s.calls]), [["sql", 30_000, 2], ["redis", 5_000, 1]]);
  const times = timeByCategory(d, spanParents(d));
  assert.equal(times[CATEGORY_INDEX.view], 80_000 - 35_000);
  assert.equal(times[CATEGORY_INDEX.database], 30_000, "overlapping queries once");
  assert.equal(times[CATEGORY_INDEX.framework], 20_000, "a request's time outside its spans");
});

test("shares of a trace's time: one base, its duration, which no share passes and the categories fill", () => {
  type Case = [string, ReturnType<typeof span>[], Record<string, number>, Record<string, number>];
  const cases: Case[] = [
    // name, spans of a 100 ms request, its time by category (ms), the strip's time by system (ms)
    ["a call that runs past the end counts up to the end", [
      span("q", null, "sql", "SELECT", 0, 30_000), span("h", null, "http.client", "GET", 40_000, 120_000),
    ], { database: 30, external: 60, framework: 10 }, { sql: 30, http: 60 }],
    ["one that starts before the start, from the start", [span("q", null, "sql", "SELECT", -50_000, 70_000)],
      { database: 20, framework: 80 }, { sql: 20 }],
    ["calls side by side count once, the later one where they overlap", [
      span("a", null, "http.client", "GET", 0, 60_000), span("b", null, "http.client", "GET", 10_000, 60_000),
      span("q", null, "sql", "SELECT", 20_000, 10_000),
    ], { external: 60, database: 10, framework: 30 }, { http: 70, sql: 10 }],
    ["a child outside its parent still counts as the child", [
      span("v", null, "view", "v", 0, 20_000), span("q", "v", "sql", "SELECT", 10_000, 30_000),
    ], { view: 10, database: 30, framework: 60 }, { sql: 30 }],
    ["wholly outside the trace: nothing", [span("q", null, "sql", "SELECT", 150_000, 10_000)], { framework: 100 }, {}],
  ];
  for (const [name, spans, categories, systems] of cases) {
    const d = doc({ spans });
    const times = timeByCategory(d, spanParents(d));
    const ms = (v: number) => Math.round(v / 1000);
    const got = Object.fromEntries(Object.entries(CATEGORY_INDEX).filter(([, i]) => times[i] > 0).map(([c, i]) => [c, ms(times[i])]));
    assert.deepEqual(got, categories, name);
    assert.equal(times.reduce((a, b) => a + b, 0), d.duration, `${name}: the categories fill the trace`);
    const shares = systemShares(d);
    assert.deepEqual(Object.fromEntries(shares.filter((s) => s.time > 0).map((s) => [s.system, ms(s.time)])), systems, name);
    assert.ok(shares.every((s) => s.time <= d.duration && s.time <= s.whole), name);
  }
  const none = doc({ duration: 0, spans: [span("q", null, "sql", "SELECT", 0, 5_000)] });
  assert.deepEqual([...timeByCategory(none, spanParents(none))].filter(Boolean), [], "a trace of no length has no shares");
});

test("the timeline's rows by kind and the mark under the pointer", () => {
  const d = doc({ spans: [span("a", null, "sql", "S", 0, 10), span("b", null, "sql", "S", 50, 10), span("c", null, "view", "v", 20, 5)],
                  logs: [{ time: T0 + 70, level: "info", logger: "l", message: "m" }] });
  const lanes = timelineLanes(d);
  assert.deepEqual(lanes.map((l) => l.label), ["sql", "view", "logs"]);
  assert.equal(markAt(lanes[0], T0 + 55, 1), 1);
  assert.equal(markAt(lanes[0], T0 + 30, 1), -1);
  assert.equal(markAt(lanes[0], T0 + 49, 2), 1, "near a mark counts");
  // On a 100 px lane of 100 µs: the two queries 50 px apart stay apart, each at least 2 px wide.
  assert.equal(lanePath(lanes[0], 0, T0, 100, 100), "M0 0h10v14h-10zM50 0h10v14h-10z");
  // Squeezed into 4 px they touch and draw as one shape.
  assert.equal(lanePath(lanes[0], 0, T0, 100, 4), "M0 0h4v14h-4z");
  assert.equal(rulerStep(1000, 800), 100);
  assert.equal(rulerStep(1000, 100), 1000);
});

test("Explore: the group of the trace, its issues (at most 3) and the logs around it", () => {
  const d = doc({ issues: [1, 2, 3, 4].map((i) => ({ fingerprint: `000000000000000${i}`, kind: "slow-sql", title: `Slow ${i}` })) });
  const entries = exploreEntries(d);
  assert.equal(entries[0].title, "All requests to GET /orders/{id}");
  assert.equal(entries[0].href, "#/group/endpoints/GET%20%2Forders%2F%7Bid%7D");
  assert.deepEqual(entries.slice(1, 4).map((e) => e.title), ["Slow 1", "Slow 2", "Slow 3"]);
  const logs = entries[4];
  assert.equal(logs.title, "Logs around this moment");
  assert.match(decodeURIComponent(logs.href), /^#\/logs\?q=since:\S+ until:\S+$/);
  assert.deepEqual(groupOf(readDoc({ kind: "task", name: "send" })), { section: "tasks", key: "send", name: "send" });
  assert.equal(exploreEntries(readDoc({ kind: "command", name: "cleanup" }))[0].title, "All calls of cleanup");
  assert.deepEqual(groupOf(readDoc({ kind: "http", name: "GraphQL Q", attrs: { "graphql.operation": "Q" } }))?.section, "graphql");
});

test("the request tab's texts: runtime, role, htmx headers, how a task ran", () => {
  assert.equal(runtimeText({ "telemetry.sdk.language": "python", "process.runtime.version": "3.12.1", "process.runtime.name": "CPython",
                             "quillbrook.framework": "django 5.0" }), "Python 3.12.1 (CPython) · django 5.0");
  assert.equal(runtimeText({ "telemetry.sdk.language": "python", "process.runtime.name": "Python" }), "Python");
  assert.equal(runtimeText({ "process.runtime.version": "3" }), "");
  assert.equal(userRole({ "user.is_superuser": true, "user.is_staff": true }), "Superuser");
  assert.equal(userRole({ "user.is_staff": 1 }), "Staff");
  assert.equal(userRole({}), "regular user");
  assert.deepEqual(htmxHeaders({ "htmx.response.hx-trigger": "saved", "htmx.response.HX_Redirect": "/x", "htmx.response.other": "n" }),
                   [["HX-Redirect", "/x"], ["HX-Trigger", "saved"]]);
  assert.equal(ranText({ "task.eager": true }), "eagerly, inside the caller");
  assert.equal(ranText({ "task.queue_wait": 2_500_000 }), "in a worker after 2.50 s in the queue");
  assert.equal(ranText({}), "in a worker");
});

test("tab keys: arrows move with wrap-around, Home and End, other keys are not the tab row's", () => {
  const cases: [string, number, number, number][] = [
    // key, current, tabs, expected (-1: not handled)
    ["ArrowRight", 0, 5, 1], ["ArrowRight", 4, 5, 0], ["ArrowLeft", 0, 5, 4], ["ArrowLeft", 3, 5, 2],
    ["Home", 3, 5, 0], ["End", 1, 5, 4], ["ArrowRight", 0, 1, 0], ["ArrowDown", 1, 5, -1], ["4", 0, 5, -1],
    ["ArrowRight", -1, 5, 0], ["ArrowLeft", -1, 5, 4], ["End", 0, 0, -1],
  ];
  for (const [key, at, n, want] of cases) assert.equal(tabKeyTarget(key, at, n), want, `${key} from ${at} of ${n}`);
});

test("log records by time, ties and records without a time in the order they were written", () => {
  const log = (time: number) => ({ time, level: "info", logger: "", message: "", exception: "", spanId: "", attrs: {} });
  assert.deepEqual([...logsByTime([])], []);
  assert.deepEqual([...logsByTime([500, 10, 200, 200, 10].map((t) => log(T0 + t)))], [1, 4, 2, 3, 0]);
  assert.deepEqual([...logsByTime([log(T0 + 5), log(0), log(T0 + 1), log(0)])], [1, 3, 2, 0], "no time (0) sorts first, in order");
  // 20,000 records in reverse come out ascending, stably.
  const many = Array.from({ length: 20_000 }, (_, i) => log(T0 + Math.floor((20_000 - i) / 2)));
  const order = logsByTime(many);
  for (let k = 1; k < order.length; k++) {
    const a = many[order[k - 1]].time;
    const b = many[order[k]].time;
    assert.ok(a < b || (a === b && order[k - 1] < order[k]), `at ${k}`);
  }
});

test("a row's bar within the trace's window, or a mark at the edge it lies beyond", () => {
  const cases: [string, number, number, ReturnType<typeof barPlace>][] = [
    // start and duration relative to a 40 ms window from 0
    ["inside", 10_000, 10_000, { left: 25, width: 25, edge: null, text: "" }],
    ["at the very end", 40_000, 0, { left: 100, width: 0, edge: null, text: "" }],
    ["running past the end is cut there, with the end's mark", 30_000, 20_000, { left: 75, width: 25, edge: "right", text: "▸" }],
    ["ending exactly at the end", 30_000, 10_000, { left: 75, width: 25, edge: null, text: "" }],
    ["after the end", 2_540_000, 85_000, { left: 100, width: 0, edge: "right", text: "+2.54 s ▸" }],
    ["before the start", -1_200_000, 500, { left: 0, width: 0, edge: "left", text: "◂ −1.20 s" }],
    ["before the start, ending inside", -2000, 12_000, { left: 0, width: 25, edge: "left", text: "◂ −2.0 ms" }],
    ["before the start and past the end: the start's mark", -2000, 50_000, { left: 0, width: 100, edge: "left", text: "◂ −2.0 ms" }],
  ];
  for (const [name, start, dur, want] of cases) {
    const { tip, ...place } = barPlace(T0 + start, dur, T0, 40_000);
    assert.deepEqual(place, want, name);
    assert.equal(tip === "", want.edge === null, `${name}: a mark says what it means on hover`);
  }
  assert.equal(barPlace(T0 + 30_000, 40_000, T0, 40_000).tip, "Ends 30 ms after the trace's end");
});

test("offsets from the trace's start: inside its window, before it and after its end, as the tree marks them", () => {
  const trace = { start: T0, duration: 200_000 };
  const cases: [string, number, string][] = [
    // moment relative to the start, text
    ["at the start", 0, "+0.0 ms"],
    ["inside", 12_300, "+12 ms"],
    ["at the very end", 200_000, "+200 ms"],
    ["50 ms before the start", -50_000, "◂ −50 ms"],
    ["a fraction of a millisecond before", -300, "◂ −0.30 ms"],
    ["30 ms after the end", 230_000, "+230 ms ▸"],
    ["long after", 2_540_000, "+2.54 s ▸"],
  ];
  for (const [name, at, want] of cases) assert.equal(offset(T0 + at, trace), want, name);
  assert.equal(offset(0, trace), "—", "a record without a time");
});

test("timeline rows: the latest end of each row's marks, which tells the rows that run past the trace", () => {
  const d = doc({ spans: [span("a", null, "sql", "S", 0, 10), span("b", null, "sql", "S", 5, 200_000), span("c", null, "sql", "S", 50, 10)],
                  logs: [{ time: T0 - 50_000, level: "info", logger: "l", message: "early" }] });
  const lanes = timelineLanes(d);
  assert.deepEqual(lanes.map((l) => [l.label, l.end - T0]), [["sql", 200_005], ["logs", -50_000]]);
});

test("ruler ticks: every label whole inside the plot, the last one left of its line at the right edge", () => {
  // The label boxes as placed: [left, right] in px.
  const boxes = (total: number, width: number) => rulerTicks(total, width).filter((k) => k.label).map((k) => {
    const x = (width * k.left) / 100;
    return { label: k.label, from: k.end ? x - labelWidth(k.label) : x, to: k.end ? x : x + labelWidth(k.label) };
  });
  const cases: [string, number, number, string[]][] = [
    // name, total µs, width px, the labels shown
    ["a tick at the very end", 160_000, 800, ["0", "20 ms", "40 ms", "60 ms", "80 ms", "100 ms", "120 ms", "140 ms", "160 ms"]],
    ["the last tick just short of the end", 165_000, 850, ["0", "20 ms", "40 ms", "60 ms", "80 ms", "100 ms", "120 ms", "140 ms", "160 ms"]],
    // 800 ms would touch the last label, which stands left of its line: it gives way.
    ["the last tick close to the one before when it stands left of its line", 1_010_000, 420, ["0", "200 ms", "400 ms", "600 ms", "1.00 s"]],
    ["narrow", 60_000, 180, ["0", "50 ms"]],
    ["seconds", 3_000_000, 1100, ["0", "500 ms", "1.00 s", "1.50 s", "2.00 s", "2.50 s", "3.00 s"]],
  ];
  for (const [name, total, width, labels] of cases) {
    const shown = boxes(total, width);
    assert.deepEqual(shown.map((b) => b.label), labels, name);
    for (const b of shown) assert.ok(b.from >= 0 && b.to <= width, `${name}: "${b.label}" spans ${b.from.toFixed(1)}–${b.to.toFixed(1)} of ${width}`);
    for (let i = 1; i < shown.length; i++) assert.ok(shown[i].from >= shown[i - 1].to, `${name}: "${shown[i - 1].label}" and "${shown[i].label}" overlap`);
  }
  assert.deepEqual(rulerTicks(0, 800), []);
  assert.deepEqual(rulerTicks(1000, 0), []);
});

test("the tree's blocks of rows drawn for a view: those it shows and a margin, never past the rows", () => {
  // 24 px rows in blocks of 4 (96 px), a margin of 144 px on each side.
  const cases: [string, number, number, number, [number, number]][] = [
    // name, scroll top, view height, rows, blocks [first, last)
    ["the top", 0, 600, 5000, [0, 8]],
    ["a few pixels down draws the same blocks", 20, 600, 5000, [0, 8]],
    ["a block further when the margin reaches it", 40, 600, 5000, [0, 9]],
    ["further down", 9600, 600, 5000, [98, 108]],
    ["the end", 5000 * 24 - 600, 600, 5000, [1242, 1250]],
    ["fewer rows than the view", 0, 600, 10, [0, 3]],
    ["no rows", 0, 600, 0, [0, 0]],
    ["a scroll top past the rows (a list that just shrank)", 20000, 600, 10, [3, 3]],
  ];
  for (const [name, top, height, n, want] of cases) assert.deepEqual(blockRange(top, height, n), want, name);
});
