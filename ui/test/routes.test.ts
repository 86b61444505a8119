import assert from "node:assert/strict";
import { test } from "node:test";
import { formatRoute, parseRoute, sameListOpened, type Route } from "../src/routes";

const ID = "01J9ZX3K7M2Q8R4T6V0W1Y5A7K";
const plain = (r: Route) => JSON.parse(JSON.stringify(r));

test("fragments parse into routes and format back to the same fragment", () => {
  const cases: [string, Route][] = [
    ["#/", { name: "home" }],
    [`#/t/${ID}`, { name: "trace", id: ID }],
    [`#/t/${ID}?from=%23%2Fendpoints%3Fq%3Dstatus%253E%253D500&tab=sql&span=s1`,
      { name: "trace", id: ID, from: "#/endpoints?q=status%3E%3D500", tab: "sql", span: "s1" }],
    ["#/issue/0123456789abcdef?in=errors&q=since%3A1h", { name: "issue", fingerprint: "0123456789abcdef", in: "errors", q: "since:1h" }],
    ["#/group/endpoints/GET%20%2Fapi%2Forders%2F%7Bid%7D?q=since%3A15m",
      { name: "group", section: "endpoints", key: "GET /api/orders/{id}", q: "since:15m" }],
    ["#/group/tasks/app.tasks.send%20mail", { name: "group", section: "tasks", key: "app.tasks.send mail" }],
    ["#/endpoints?q=route%3A%22%2Fa%20b%22&view=calls", { name: "section", section: "endpoints", q: 'route:"/a b"', view: "calls" }],
    ["#/calls/http.client?open=k1", { name: "section", section: "calls/http.client", open: "k1" }],
    ["#/logs", { name: "section", section: "logs" }],
    ["#/graphql?q=operation%3AGetBooks&view=calls&type=query",
      { name: "section", section: "graphql", q: "operation:GetBooks", view: "calls", type: "query" }],
  ];
  for (const [fragment, route] of cases) {
    assert.deepEqual(plain(parseRoute(fragment)), plain(route), fragment);
    assert.equal(formatRoute(route), fragment);
    assert.deepEqual(parseRoute(formatRoute(route)), parseRoute(fragment));
  }
});

test("the long trace form and raw slashes in a group key are read too", () => {
  assert.deepEqual(parseRoute(`#/traces/${ID}`), { name: "trace", id: ID, from: undefined, tab: undefined, span: undefined });
  assert.equal(parseRoute("#/group/endpoints/GET /books/{id}").name, "group");
  assert.equal((parseRoute("#/group/endpoints/GET /books/{id}") as { key: string }).key, "GET /books/{id}");
});

test("empty parameters are left out when a route is written", () => {
  assert.equal(formatRoute({ name: "section", section: "traces", q: "", view: undefined, open: "" }), "#/traces");
  assert.equal(formatRoute({ name: "trace", id: ID, from: "", tab: "logs" }), `#/t/${ID}?tab=logs`);
});

test("what is not a route gives the home section, never an exception", () => {
  const home = [
    ...["I", "L", "O", "U", "a"].map((c) => `#/t/${ID.slice(0, 25)}${c}`),
    `#/t/${ID.toLowerCase()}`, `#/t/${ID}X`, `#/t/${ID.slice(1)}`,
    "#/issue/0123456789ABCDEF", "#/issue/0123", "#/group/nope/x", "#/group/endpoints/", "#/group/endpoints/%E0%A4%A",
    "#/endpoints?q=%E0%A4%A", "#/endpoints?q=%", "#/nothing", "#/calls/", "#/calls/a b", "#/calls/<script>",
    "", "#", "#endpoints", "#/%", "#/t/%zz",
  ];
  for (const fragment of home) assert.deepEqual(parseRoute(fragment), { name: "home" }, fragment);
});

test("a row opened in place is the same list; another search, view, section or page is not", () => {
  const cases: [string, string, boolean][] = [
    ["#/logs", "#/logs?open=17", true],
    ["#/logs?q=level%3Aerror&open=17", "#/logs?q=level%3Aerror&open=18", true],
    ["#/calls/sql?open=k1", "#/calls/sql", true],
    // The same parameters written another way.
    ["#/logs?open=17&q=level%3Aerror", "#/logs?q=level:error", true],
    ["#/logs", "#/logs", true],
    ["#/logs?open=17", "#/logs?q=level%3Aerror&open=17", false],
    ["#/logs", "#/mails", false],
    ["#/endpoints", "#/endpoints?view=calls", false],
    ["#/calls/sql?open=k1", "#/calls/redis?open=k1", false],
    [`#/t/${ID}`, `#/t/${ID}`, false],
    ["#/issue/0123456789abcdef", "#/issue/0123456789abcdef", false],
    ["#/nothing", "#/nothing", false],
  ];
  for (const [a, b, same] of cases) {
    assert.equal(sameListOpened(a, b), same, `${a} ${b}`);
    assert.equal(sameListOpened(b, a), same, `${b} ${a}`);
  }
});
