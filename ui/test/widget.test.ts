import assert from "node:assert/strict";
import { test } from "node:test";
import {
  addStored, badgeLabel, clampHeight, clampWidth, entryFrom, pageEntry, parseServerTiming, readPanel, readStored,
  summary, timeText, triggerName, verdict, type Entry,
} from "../widget/entries";
import { listTitle, readTab, requestRows, scopeRows, selectedRequest, type TabEntry } from "../src/panel/model";
import type { TraceRow } from "../src/types";

const ID = "01J9ZX3K7M2Q8R4T6V0W1Y5A7K";
const headers = (h: Record<string, string>) => (n: string) => h[n] ?? null;

test("Server-Timing: metrics with dur and desc, quoted values, and malformed parts skipped", () => {
  assert.deepEqual(parseServerTiming('db;dur=12.5;desc=4, total;dur=40, quillbrook-issues;desc="pending"'), [
    { name: "db", dur: 12.5, desc: "4" }, { name: "total", dur: 40 }, { name: "quillbrook-issues", desc: "pending" },
  ]);
  assert.deepEqual(parseServerTiming('cache;desc="a, b; c";dur=1'), [{ name: "cache", desc: "a, b; c", dur: 1 }]);
  for (const bad of ["", ";;,,", "db;dur=abc", "db;dur=-1", '"unterminated', "=x", "db dur=1"]) {
    const metrics = parseServerTiming(bad);
    assert.ok(metrics.every((m) => m.dur === undefined || m.dur >= 0), bad);
  }
  assert.deepEqual(parseServerTiming("db;dur=abc"), [{ name: "db" }]);
  assert.deepEqual(parseServerTiming(null), []);
});

test("a response is an entry only with the db metric; name, id and issues from the headers", () => {
  const at = 1;
  assert.equal(entryFrom("GET", "/x", 200, headers({ "Server-Timing": "total;dur=5" }), at), null, "no db metric: ignored");
  assert.equal(entryFrom("GET", "/x", 200, headers({}), at), null);
  const e = entryFrom("POST", "http://app.localhost/orders/7?x=1", 500, headers({
    "Server-Timing": "db;dur=3.2;desc=4, total;dur=1200, quillbrook-issues;desc=pending",
    "Quillbrook-Id": ID, "Quillbrook-Name": encodeURIComponent("POST /orders/{id}"),
  }), at) as Entry;
  assert.deepEqual({ ...e }, { id: ID, name: "POST /orders/{id}", method: "POST", url: "http://app.localhost/orders/7?x=1", status: 500,
                               total: 1200, db: 3.2, queries: 4, issues: "pending", kinds: [], at });
  const plain = entryFrom("GET", "/p?q=1", 200, headers({ "Server-Timing": "db;dur=1;desc=x", "Quillbrook-Id": "not-an-id",
                                                          "Quillbrook-Name": "%E0%A4%A" }), at) as Entry;
  assert.equal(plain.id, "", "a malformed id is no id");
  assert.equal(plain.name, "%E0%A4%A", "a name that does not decode stays as sent");
  assert.equal(plain.queries, null);
  assert.equal(entryFrom("GET", "/p?q=1", 200, headers({ "Server-Timing": "db" }), at)?.name, "GET /p?q=1");
});

test("the badge's texts, verdict and label", () => {
  const page = pageEntry({ quillbrookName: "GET /orders", quillbrookStatus: "200", quillbrookId: ID, quillbrookTotal: "45",
                           quillbrookDb: "4", quillbrookQueries: "3", quillbrookIssues: "2" }, "http://x/orders", 0);
  assert.equal(summary(page), "GET /orders, 200, 45 ms, 3 queries, 2 issues");
  assert.equal(verdict([page]), "warning");
  const failed: Entry = { ...page, name: "POST /pay", status: 502, total: 1500, queries: 1, issues: 0, page: false };
  assert.equal(verdict([page, failed]), "error");
  assert.equal(verdict([{ ...page, issues: 0 }]), "");
  assert.equal(badgeLabel([page, failed], "Python 3.12"),
    "quillbrook: POST /pay, 502, 1.50 s, 1 query, no issues. 2 requests on this page, 1 failed. Served by Python 3.12");
  assert.equal(badgeLabel([{ ...page, issues: "pending" }], ""), "quillbrook: GET /orders, 200, 45 ms, 3 queries, issues pending");
  assert.deepEqual([timeText(null), timeText(4.25), timeText(300), timeText(1000)], ["", "4.3 ms", "300 ms", "1.00 s"]);
  assert.equal(pageEntry({}, "http://x/a?b", 0).name, "GET /a?b");
});

test("htmx trigger names: aria-label or text, white space collapsed, at most 40 characters", () => {
  const el = (label: string | null, text: string) => ({ getAttribute: () => label, textContent: text }) as unknown as Element;
  assert.equal(triggerName(el("Save the order", "ignored")), "Save the order");
  assert.equal(triggerName(el(null, "  Add\n   to cart ")), "Add to cart");
  assert.equal(triggerName(el(null, "x".repeat(60))).length, 40);
  assert.equal(triggerName(null), "");
});

test("the tab's list keeps the last 200 entries with a trace id; the panel's state is kept in range", () => {
  let list = readStored("not json");
  assert.deepEqual(list, []);
  const e = (i: number): Entry => ({ id: `${ID.slice(0, 20)}${String(i).padStart(6, "0")}`, name: `n${i}`, method: "GET", url: "/",
                                      status: 200, total: 1, db: 1, queries: 1, issues: 0, kinds: [], at: i });
  for (let i = 0; i < 250; i++) list = addStored(list, e(i), null);
  assert.equal(list.length, 200);
  assert.equal(list[0].summary.name, "n50");
  assert.equal(addStored(list, { ...e(1), id: "" }, null), list, "no id: not stored");
  assert.equal(readStored(JSON.stringify([{ id: 1 }, null, { id: "a", summary: {} }])).length, 1);
  assert.deepEqual(readPanel(null), { open: false, dock: "bottom", width: 600, height: 360 });
  assert.deepEqual(readPanel('{"open":true,"dock":"right","width":800,"height":"x"}'), { open: true, dock: "right", width: 800, height: 360 });
  assert.equal(clampWidth(100, 1000), 360);
  assert.equal(clampWidth(5000, 1000), 960);
  assert.equal(clampHeight(NaN, 800), 360);
  assert.equal(clampHeight(900, 800), 760);
});

test("the panel's request list: rows from the store or the widget's summary, by page or by tab", () => {
  const P1 = "01J00000000000000000000P01", R1 = "01J00000000000000000000R01", P2 = "01J00000000000000000000P02", R2 = "01J00000000000000000000R02";
  const entries: TabEntry[] = [
    { id: P1, parent: null, summary: { name: "GET /a", status: 200, total: 12, page: true } },
    { id: R1, parent: P1, summary: { name: "POST /a/x", status: 500, total: 3, issues: "pending" } },
    { id: P2, parent: null, summary: { name: "GET /b", status: 200 } },
    { id: R2, parent: P2, summary: { name: "GET /b/y" } },
  ];
  const msg = readTab({ type: "quillbrook:tab", entries: [...entries, { id: 5 }, null], current: P2, runtime: "Python" });
  assert.equal(msg?.entries.length, 4);
  assert.equal(readTab({ entries: "x" }), null);
  const stored = new Map<string, TraceRow>([[R1, { id: R1, kind: "http", name: "POST /a/x", method: "POST", path: "/a/x", http_status: 500,
    duration: 3000, queries: 2, issues: 1, issue_kinds: ["n+1"] } as TraceRow]]);
  const rows = requestRows(msg?.entries ?? [], stored);
  assert.deepEqual(rows.map((r) => [r.name, r.stored, r.issues]), [["GET /a", false, null], ["POST /a/x", true, 1], ["GET /b", false, null], ["GET /b/y", false, null]]);
  assert.equal(rows[0].duration, 12000, "the widget's ms as µs");
  assert.deepEqual(scopeRows(rows, "page", P2).map((r) => r.id), [P2, R2]);
  assert.deepEqual(scopeRows(rows, "tab", P2).map((r) => r.id), [P1, R1, P2, R2]);
  assert.equal(listTitle("page", scopeRows(rows, "page", P2)), "This page + 1 request");
  assert.equal(listTitle("page", rows.slice(0, 1)), "This page · no AJAX requests yet");
  assert.equal(listTitle("tab", rows), "This tab · 4 requests");
  assert.equal(selectedRequest(R1, P2, rows), R1);
  assert.equal(selectedRequest(null, P2, rows), P2);
  assert.equal(selectedRequest(null, "gone", rows), P1);
  assert.equal(selectedRequest(null, null, []), null);
});
