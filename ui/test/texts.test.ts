import assert from "node:assert/strict";
import { test } from "node:test";
import { storedTracesText } from "../src/components/clear-dialog";
import { updatedText } from "../src/components/refresh";
import { navGroups } from "../src/components/shell";
import { average, duration, timeRange } from "../src/format";
import type { Counts } from "../src/types";

test("the refresh control tells how old the data is", () => {
  const now = 1_000_000;
  assert.equal(updatedText(null, now), "Not loaded yet");
  assert.equal(updatedText(now - 1500, now), "Updated just now");
  assert.equal(updatedText(now - 42_900, now), "Updated 42s ago");
  assert.equal(updatedText(now - 150_000, now), "Updated 3m ago");
});

test("the clear dialog counts the stored traces of every section", () => {
  assert.equal(storedTracesText(undefined), "every stored trace");
  assert.equal(storedTracesText({ http: 1, graphql: 0, tasks: 0, websockets: 0, jobs: 0, rpc: 0, systems: [] }), "1 stored trace");
  assert.equal(storedTracesText({ http: 1200, graphql: 3, tasks: 4, websockets: 0, jobs: 1, rpc: 2, systems: [] }), "1,210 stored traces");
});

test("the navigation shows a kind of work once it has traces", () => {
  const counts: Counts = { errors: 120, issues: 0, sections: { http: 0, graphql: 0, tasks: 2, websockets: 0, jobs: 0, rpc: 1,
    systems: [{ system: "sql", family: "sql", label: "PostgreSQL" }, { system: "http", family: "http", label: "HTTP" },
              { system: "neo4j", family: "datastore", label: "" }] } };
  const [entry, data, problems] = navGroups(counts);
  assert.deepEqual(entry.entries.map((e) => e.label), ["HTTP", "Tasks", "RPC"]);
  assert.deepEqual(data.entries.map((e) => [e.section, e.label]), [
    ["services", "Services"], ["calls/sql", "Database"], ["calls/http.client", "HTTP calls"], ["calls/neo4j", "Neo4j"],
    ["logs", "Logs"], ["mails", "Emails"]]);
  assert.deepEqual(problems.entries.map((e) => [e.label, e.badge]), [["Errors", 120], ["Issues", 0]]);
  assert.deepEqual(navGroups(null)[0].entries.map((e) => e.label), ["HTTP"]);
});

test("durations take one precision per range", () => {
  const cases: [number, string][] = [[0, "0.0 ms"], [450, "0.45 ms"], [2340, "2.3 ms"], [230_400, "230 ms"], [1_240_000, "1.24 s"]];
  for (const [us, text] of cases) assert.equal(duration(us), text);
});

test("averages read like the counts of the tables: one decimal under 100, whole with separators above", () => {
  const cases: [number | null, string][] = [
    [0, "0.0"], [0.25, "0.3"], [3.5, "3.5"], [12, "12.0"], [99.94, "99.9"], [99.96, "100"], [100, "100"], [1700, "1,700"],
    [1700.4, "1,700"], [123456.7, "123,457"], [null, "—"], [Number.NaN, "—"],
  ];
  for (const [n, text] of cases) assert.equal(average(n), text, String(n));
});

test("a range of times names the day of each end that is not today, and both days when it spans days", () => {
  // The tests run in Europe/Berlin (UTC+1 in December); the texts in the runtime's own locale.
  const day = new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric" });
  const clock = new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit" });
  const us = (iso: string) => Date.parse(iso) * 1000;
  const d = (iso: string) => day.format(new Date(iso));
  const c = (iso: string) => clock.format(new Date(iso));
  const now = Date.parse("2025-12-14T06:20:00+01:00");
  const cases: [string, string, string, string][] = [
    ["both this morning", "2025-12-14T05:56:00+01:00", "2025-12-14T06:13:00+01:00", `${c("2025-12-14T05:56:00+01:00")} – ${c("2025-12-14T06:13:00+01:00")}`],
    ["from two days ago to this morning", "2025-12-12T17:56:00+01:00", "2025-12-14T06:13:00+01:00",
      `${d("2025-12-12T12:00:00+01:00")}, ${c("2025-12-12T17:56:00+01:00")} – ${d("2025-12-14T12:00:00+01:00")}, ${c("2025-12-14T06:13:00+01:00")}`],
    ["within one earlier day: its day once", "2025-12-12T08:00:00+01:00", "2025-12-12T17:56:00+01:00",
      `${d("2025-12-12T12:00:00+01:00")}, ${c("2025-12-12T08:00:00+01:00")} – ${c("2025-12-12T17:56:00+01:00")}`],
    // Midnight is the local one: 23:30 and 00:30 in Berlin are one day in UTC.
    ["across the local midnight", "2025-12-12T23:30:00+01:00", "2025-12-13T00:30:00+01:00",
      `${d("2025-12-12T12:00:00+01:00")}, ${c("2025-12-12T23:30:00+01:00")} – ${d("2025-12-13T12:00:00+01:00")}, ${c("2025-12-13T00:30:00+01:00")}`],
    ["a single moment today", "2025-12-14T06:13:00+01:00", "2025-12-14T06:13:00+01:00", `${c("2025-12-14T06:13:00+01:00")} – ${c("2025-12-14T06:13:00+01:00")}`],
  ];
  for (const [name, from, to, text] of cases) assert.equal(timeRange(us(from), us(to), now), text, name);
});
