import assert from "node:assert/strict";
import { test } from "node:test";
import schema from "../../schema/search.json";
import { GROUPED_IDS, type GroupedId } from "../src/sections";
import {
  durationValue, listRead, needsGroups, needsRowsOnly, overviewOfRows, routedKeys, sectionSearch, tracesSearch,
} from "../src/section-search";
import type { GroupRow } from "../src/types";

const pages = schema as Record<string, Record<string, unknown>>;

test("every key of a grouped section's page reaches the traces' search: as it is, renamed, as groups, or from the rows", () => {
  const traces = Object.keys(pages.traces);
  for (const id of GROUPED_IDS) {
    const own = Object.keys(pages[id]);
    const { renamed, groups, rowsOnly } = routedKeys(id);
    for (const key of own) {
      const routed = key in renamed || groups.includes(key) || rowsOnly.includes(key);
      assert.ok(routed || traces.includes(key), `${id}.${key} is unknown to the traces page and not routed`);
    }
    for (const key of [...Object.keys(renamed), ...groups, ...rowsOnly]) assert.ok(own.includes(key), `${id} routes ${key}, a key it lacks`);
    for (const to of Object.values(renamed)) assert.ok(traces.includes(to), `${id} renames a key to ${to}, which the traces page lacks`);
  }
});

test("the traces' search of a section's query: its keys renamed, groups named, what no trace search takes left out", () => {
  const rows = (field: string, ...names: string[]): GroupRow[] => names.map((n) => ({ [field]: n }));
  const cases: [GroupedId, string, GroupRow[] | null, string | null, boolean][] = [
    // section, query, the section's rows for it, the traces' search, whether it needs the rows
    ["endpoints", "method:GET route:/books since:1h has:error", null, "method:GET route:/books since:1h has:error", false],
    ["tasks", "task:send_* state:failure system:celery queue:mail", null, "task:send_* state:failure system:celery queue:mail", false],
    ["websockets", 'consumer:chat.* consumer!="a b" slow', null, 'view:chat.* view!="a b" slow', false],
    ["websockets", "event:receive consumer:chat.* since:1h", null, "view:chat.* since:1h", false],
    ["jobs", "job:nightly_* duration>500ms", null, "name:nightly_* duration>500ms", false],
    // A key of whole groups waits for the rows, then names their groups.
    ["rpc", "system:grpc rpc:helloworld.*", null, null, true],
    ["rpc", "system:grpc rpc:helloworld.*", rows("rpc", "helloworld.Greeter/SayHello", "helloworld.Greeter/SayBye"),
      "name:helloworld.* name:helloworld.Greeter/SayHello,helloworld.Greeter/SayBye", true],
    ["rpc", "system:thrift", [], "name!=*", true],
    ["jobs", "source:custom since:1d", rows("job", "cleanup", "nightly report"), 'since:1d name:"cleanup,nightly report"', true],
    ["graphql", "type:mutation route:/graphql", rows("operation", "AddBook"), "route:/graphql operation:AddBook", true],
    // Without such a key the rows are not waited for.
    ["graphql", "operation:GetBooks", null, "operation:GetBooks", false],
  ];
  for (const [id, query, groupRows, want, needs] of cases) {
    assert.equal(tracesSearch(id, query, groupRows), want, `${id}: ${query}`);
    assert.equal(needsGroups(id, query), needs, `${id}: ${query} needs the groups`);
  }
  assert.equal(needsRowsOnly("websockets", "event:receive"), true);
  assert.equal(needsRowsOnly("websockets", "consumer:x"), false);
  assert.equal(needsRowsOnly("rpc", "event:receive"), false);
});

test("the list's read: the section's own filters are sent, the cards' filters test its rows", () => {
  const row = (over: GroupRow): GroupRow => ({ calls: 10, runs: 10, errors: 0, failures: 0, retries: 0, with_issues: 0,
                                               p50: 10_000, p95: 50_000, total: 200_000, ...over });
  const quiet = row({});
  const failing = row({ errors: 2, failures: 2 });
  const retried = row({ retries: 1 });
  const slow = row({ p95: 900_000 });
  const oneSlow = row({ total: 6_000_000 }); // a mean of 600 ms: some call took longer than 500 ms
  const issues = row({ with_issues: 3 });
  const fast = row({ p50: 2_000, p95: 3_000, total: 25_000 });
  const all = [quiet, failing, retried, slow, oneSlow, issues, fast];
  const cases: [GroupedId, string, string, GroupRow[]][] = [
    // section, query, what the list is sent, the rows kept
    ["endpoints", "route:/books", "route:/books", all],
    ["endpoints", "route:/books has:error", "route:/books", [failing]],
    ["tasks", "has:error", "", [failing, retried]],
    ["jobs", "has:error", "", [failing]],
    ["rpc", "duration>500ms", "", [slow, oneSlow]],
    ["rpc", "duration>=0.9s", "", [slow]],
    ["graphql", "duration<3ms", "", [fast]],
    ["websockets", "has:issues event:receive", "event:receive", [issues]],
    ["endpoints", "has:error duration>500ms", "", []],
    // What no row can tell goes to the list as typed, which answers its own error.
    ["endpoints", "has:n+1 duration:500ms duration>soon status>=500", "has:n+1 duration:500ms duration>soon status>=500", all],
  ];
  for (const [id, query, sent, kept] of cases) {
    const read = listRead(id, query);
    assert.equal(read.q, sent, `${id}: ${query}`);
    assert.deepEqual(read.keep ? all.filter(read.keep) : all, kept, `${id}: ${query}`);
  }
  assert.deepEqual(["500ms", "1s", "250", "1.5s", "40us", "soon", "5m"].map(durationValue), [500_000, 1_000_000, 250_000, 1_500_000, 40, null, null]);
});

test("switching from the calls view: the section's names come back, keys it does not know go", () => {
  const cases: [GroupedId, string, string][] = [
    ["websockets", "view:chat.* has:error since:1h", "consumer:chat.* since:1h"],
    ["rpc", "name:helloworld.* duration>1s", "rpc:helloworld.*"],
    ["tasks", "task:send_* status>=500 free text", "task:send_* free text"],
  ];
  for (const [id, query, want] of cases) assert.equal(sectionSearch(id, query, Object.keys(pages[id])), want, `${id}: ${query}`);
});

test("an overview from the section's rows adds up what adds up and leaves out what needs single calls", () => {
  const ws = (consumer: string, received: number, errors: number, p95: number, avgQueries: number): GroupRow =>
    ({ consumer, connections: 0, received, disconnects: 0, delivered: 0, errors, with_issues: errors, p50: p95 / 2, p95,
       avg_queries: avgQueries, last_seen: received });
  const one = overviewOfRows("websockets", [ws("Chat", 4, 1, 8000, 2)]);
  assert.deepEqual([one.summary?.calls, one.summary?.errors, one.summary?.p50, one.summary?.p95, one.summary?.avg_queries], [4, 1, 4000, 8000, 2]);
  assert.ok(Number.isNaN(one.summary?.p99) && Number.isNaN(one.summary?.slow) && Number.isNaN(one.summary?.first_seen));
  const two = overviewOfRows("websockets", [ws("Chat", 4, 1, 8000, 2), ws("Notify", 6, 0, 2000, 7), ws("Feed", 10, 3, 1000, 0)]);
  assert.deepEqual([two.summary?.calls, two.summary?.errors, two.summary?.with_issues, two.summary?.avg_queries, two.summary?.last_seen],
                   [20, 4, 4, 2.5, 10]);
  assert.ok(Number.isNaN(two.summary?.p95), "no p95 across consumers");
  assert.deepEqual(two.slowest.map((g) => [g.view, g.p95]), [["Chat", 8000], ["Notify", 2000], ["Feed", 1000]]);
  assert.deepEqual(two.failing.map((g) => [g.view, g.errors, g.calls]), [["Feed", 3, 10], ["Chat", 1, 4]]);
  assert.deepEqual(two.series, []);
  assert.equal(overviewOfRows("websockets", []).summary, null);
});
