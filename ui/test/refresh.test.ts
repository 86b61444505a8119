import assert from "node:assert/strict";
import { test } from "node:test";
import {
  SLOW_READ, currentFreshness, freshness, newReadId, readFailed, readGone, readStarted, readSucceeded, type ReadMark,
} from "../src/freshness";
import { refreshTexts } from "../src/components/refresh";

const NOW = 10_000_000;
const read = (m: Partial<ReadMark>): ReadMark => ({ timed: true, started: null, ok: null, failure: null, ...m });

test("the figures are as old as the oldest read that refreshes them; a slow read shows as under way", () => {
  const cases: [string, ReadMark[], { updated: number | null; updating: boolean; failure: string | null }][] = [
    ["nothing read yet", [], { updated: null, updating: false, failure: null }],
    ["the first reads still under way", [read({ started: NOW - 300 }), read({ started: NOW - 100 })],
      { updated: null, updating: false, failure: null }],
    // Fast counts do not make a view's slow read look fresh.
    ["a fast read and a slow one", [read({ ok: NOW - 1000 }), read({ ok: NOW - 170_000, started: NOW - 9000 })],
      { updated: NOW - 170_000, updating: true, failure: null }],
    ["a read under way just short of slow", [read({ ok: NOW - 5000, started: NOW - SLOW_READ + 1 })],
      { updated: NOW - 5000, updating: false, failure: null }],
    ["a read under way for exactly the slow time", [read({ ok: NOW - 5000, started: NOW - SLOW_READ })],
      { updated: NOW - 5000, updating: true, failure: null }],
    // A read that has never answered yet is not older than the others: it shows as under way.
    ["one view read not back yet", [read({ ok: NOW - 3000 }), read({ started: NOW - 4000 })],
      { updated: NOW - 3000, updating: true, failure: null }],
    ["the first failure is told, the figures kept are still dated", [read({ ok: NOW - 60_000, failure: "boom" }),
      read({ ok: NOW - 1000, failure: "the agent isn't answering" })],
      { updated: NOW - 60_000, updating: false, failure: "boom" }],
    // A read that is shown once (a trace document) tells its failure, but not its time.
    ["an untimed read", [read({ timed: false, ok: NOW - 900_000, started: NOW - 60_000, failure: "HTTP 500" }), read({ ok: NOW - 2000 })],
      { updated: NOW - 2000, updating: false, failure: "HTTP 500" }],
  ];
  for (const [name, marks, want] of cases) assert.deepEqual(freshness(marks, NOW), want, name);
});

test("the refresh control says how old the figures are, that it is still updating, or why it failed, with the age beside it", () => {
  const cases: [string, Parameters<typeof refreshTexts>[0], string, string | null, string][] = [
    ["fresh", { updated: NOW - 500, updating: false, failure: null }, "Updated just now", null, "Refresh now · Updated just now"],
    ["slow", { updated: NOW - 17_400, updating: true, failure: null }, "Updated 17s ago · updating…", null,
      "Refresh now · Updated 17s ago · updating…"],
    ["minutes old while a read runs", { updated: NOW - 190_000, updating: true, failure: null }, "Updated 3m ago · updating…", null,
      "Refresh now · Updated 3m ago · updating…"],
    ["first load running long", { updated: null, updating: true, failure: null }, "Not loaded yet · updating…", null,
      "Refresh now · Not loaded yet · updating…"],
    ["failed, with figures kept", { updated: NOW - 42_000, updating: true, failure: "the agent isn't answering" },
      "Couldn't refresh: the agent isn't answering · click to retry", "Updated 42s ago",
      "Couldn't refresh: the agent isn't answering · click to retry · Updated 42s ago"],
    ["failed, with figures of just now", { updated: NOW - 1500, updating: false, failure: "quillbrook API logs: HTTP 500" },
      "Couldn't refresh: quillbrook API logs: HTTP 500 · click to retry", "Updated just now",
      "Couldn't refresh: quillbrook API logs: HTTP 500 · click to retry · Updated just now"],
    ["failed before anything arrived", { updated: null, updating: false, failure: "quillbrook API logs: HTTP 500" },
      "Couldn't refresh: quillbrook API logs: HTTP 500 · click to retry", null,
      "Couldn't refresh: quillbrook API logs: HTTP 500 · click to retry"],
  ];
  for (const [name, f, status, age, title] of cases) assert.deepEqual(refreshTexts(f, NOW), { status, age, title }, name);
});

test("figures are dated from when their read began, not from when it answered", () => {
  const id = newReadId("test");
  const began = readStarted(id, true, NOW - 30_000);
  assert.equal(currentFreshness(NOW - 1000).updating, true, "under way for 29 s");
  readSucceeded(id, true, began);
  assert.deepEqual(currentFreshness(NOW), { updated: NOW - 30_000, updating: false, failure: null });
  // The next read is dated by its own start; one that fails leaves the figures of the last one.
  readSucceeded(id, true, readStarted(id, true, NOW - 4000));
  assert.equal(currentFreshness(NOW).updated, NOW - 4000);
  readStarted(id, true, NOW - 1000);
  readFailed(id, true, "boom");
  assert.deepEqual(currentFreshness(NOW), { updated: NOW - 4000, updating: false, failure: "boom" });
  readGone(id);
  assert.deepEqual(currentFreshness(NOW), { updated: null, updating: false, failure: null });
});
