import assert from "node:assert/strict";
import { test } from "node:test";
import { joinOperator, joinQuery, keepKnown, namesFilter, splitQuery, takeChips, timeLabel, periodText, tokenize, withService } from "../src/query";
import { filter, fullGroupFilter, GROUPED, quoteValue } from "../src/sections";
import { textFor } from "../src/components/palette";

test("filter values are quoted when they hold white space or a double quote", () => {
  const cases: [string, string][] = [
    ["/api/orders", "/api/orders"],
    ["send mail", '"send mail"'],
    ["tab\there", '"tab\there"'],
    ['say "hi"', '"say \\"hi\\""'],
    ['"', '"\\""'],
    ["", '""'],
    ["naïve/ü", "naïve/ü"],
  ];
  for (const [value, quoted] of cases) assert.equal(quoteValue(value), quoted, value);
  assert.equal(filter("route", "/a b"), 'route:"/a b"');
  assert.equal(fullGroupFilter(GROUPED.endpoints, "GET /books/{id}"), "kind:http method:GET route:/books/{id}");
  assert.equal(fullGroupFilter(GROUPED.tasks, "app.send mail"), 'task:"app.send mail"');
  assert.equal(fullGroupFilter(GROUPED.jobs, "cleanup"), "kind:command name:cleanup");
});

test("a query splits into the chips of the page's keys and free text", () => {
  const keys = ["status", "route", "since", "extra.*"];
  const split = splitQuery('connection status>=500 route:"/a b" foo:1 extra.order_id:42 "reset by peer" Status:1', keys);
  assert.deepEqual(split.chips.map((c) => [c.key, c.op, c.value]), [
    ["status", ">=", "500"], ["route", ":", "/a b"], ["extra.order_id", ":", "42"],
  ]);
  assert.equal(split.text, 'connection foo:1 "reset by peer" Status:1');
  assert.equal(joinQuery(split.chips, split.text), 'status>=500 route:"/a b" extra.order_id:42 connection foo:1 "reset by peer" Status:1');
  assert.deepEqual(splitQuery("extra.:1 route: /api", keys).chips, []);
  assert.equal(keepKnown("task:x slow since:1h route:/a", ["since", "route"]), "slow since:1h route:/a");
});

test("a blank or Enter turns typed filters into chips and keeps the rest as typed", () => {
  const keys = ["name", "status", "route"];
  const cases: [string, string[], string][] = [
    // An open quote waits for its end, its blanks untouched.
    ['name:"GET ', [], 'name:"GET '],
    ['name:"GET /api  x ', [], 'name:"GET /api  x '],
    // Closed, the quoted value with its blanks is one chip.
    ['name:"GET /api  x" ', ['name:"GET /api  x"'], ""],
    // Free text keeps its blanks; only the gaps left by a chip close up.
    ['"reset  by peer" ', [], '"reset  by peer" '],
    ["slow   request ", [], "slow   request "],
    ["a  status>=500   b  c ", ["status>=500"], "a b  c"],
    ['foo:1  "x  y" route:/a ', ["route:/a"], 'foo:1  "x  y"'],
    ["Status:1 ", [], "Status:1 "],
  ];
  for (const [typed, chips, text] of cases) {
    const got = takeChips(typed, keys);
    assert.deepEqual(got.chips.map((c) => c.raw), chips, typed);
    assert.equal(got.text, text, typed);
  }
  assert.equal(joinQuery(takeChips('name:"GET /api x" ', keys).chips, ""), 'name:"GET /api x"');
});

test("a list of groups (a GraphQL type's operations, a system's RPC methods) is selected by an exact list of their names", () => {
  const cases: [string[], string][] = [
    [["GetBooks"], "operation:GetBooks"],
    [["GetBooks", "ListAuthors", "GetBooks"], "operation:GetBooks,ListAuthors"],
    [["query Orders", "GetBooks"], 'operation:"query Orders,GetBooks"'],
    // Names the list cannot hold exactly are left out rather than widen it.
    [["a,b", "c*", 'say "hi"', "", "Ok"], "operation:Ok"],
    // None: a filter that no trace passes.
    [[], "operation!=*"],
    [["x,y"], "operation!=*"],
  ];
  for (const [names, want] of cases) assert.equal(namesFilter("operation", names), want, names.join("|"));
  assert.equal(namesFilter("name", ["helloworld.Greeter/SayHello"]), "name:helloworld.Greeter/SayHello");
  assert.equal(namesFilter("name", []), "name!=*");
  // What the traces page reads back: one filter of the operation key, each name a value of its list.
  const [token] = tokenize(namesFilter("operation", ["query Orders", "GetBooks"]));
  assert.deepEqual([token.key, token.op, token.value.split(",")], ["operation", ":", ["query Orders", "GetBooks"]]);
});

test("tokens follow the search language's pattern", () => {
  const t = (text: string) => tokenize(text).map((x) => [x.key ?? null, x.op, x.value]);
  assert.deepEqual(t('"connection reset" status>=500'), [[null, ":", "connection reset"], ["status", ">=", "500"]]);
  assert.deepEqual(t('route:"/api/*"c ab:c:d route:>5 a=b'), [
    ["route", ":", "/api/*"], [null, ":", "c"], ["ab", ":", "c:d"], ["route", ":", ">5"], [null, ":", "a=b"],
  ]);
  assert.deepEqual(t("   "), []);
});

test("the app scope puts service: in front unless the search names a service", () => {
  assert.equal(withService("status>=500", "web"), "service:web status>=500");
  assert.equal(withService("", "shop api"), 'service:"shop api" ');
  assert.equal(withService("status>=500", ""), "status>=500");
  assert.equal(withService("service:worker slow", "web"), "service:worker slow");
  assert.equal(withService("service!=worker", "web"), "service!=worker");
  assert.equal(withService("-service:worker", "web"), "-service:worker");
  assert.equal(withService('"service:x"', "web"), 'service:web "service:x"');
});

test("the Time button names the preset or the range", () => {
  assert.equal(timeLabel(""), "Time");
  assert.equal(timeLabel("status>=500 since:5m"), "Last 5 minutes");
  assert.equal(timeLabel("since:1h"), "Last hour");
  assert.equal(timeLabel("since:1d"), "Last 24 hours");
  assert.equal(timeLabel("since:7d"), "Last 7 days");
  assert.equal(timeLabel("since:2h"), "2h ago → now");
  assert.equal(timeLabel("since:1h until:15m"), "1h ago → 15m ago");
  assert.equal(timeLabel("until:30m"), "start → 30m ago");
  // Local form, in the test's zone (Europe/Berlin, +02:00 in October).
  assert.equal(timeLabel("since:2026-10-07T13:30:00+02:00 until:2026-10-07T11:45:00Z"), "2026-10-07 13:30 → 2026-10-07 13:45");
  assert.equal(periodText("since:1h"), "the last hour");
  assert.equal(periodText("since:15m"), "the last 15 minutes");
  assert.equal(periodText(""), "all time");
});

test("an operator typed right after a key's colon joins the key when the key takes it", () => {
  const types: Record<string, string> = { status: "number", duration: "duration", level: "level", route: "text", has: "has",
                                          since: "time", "extra.*": "text" };
  const typeOf = (k: string) => types[k] ?? (k.startsWith("extra.") ? "text" : undefined);
  const cases: [string, string][] = [
    // "stat", Tab inserts "status:", then the user goes on typing.
    ["status:>", "status>"],
    ["status:>=", "status>="],
    ["status:>=500", "status>=500"],
    ["status:>=500 ", "status>=500 "],
    ["status:<", "status<"],
    ["status:!=", "status!="],
    ["slow status:<=404", "slow status<=404"],
    ["duration:>1s", "duration>1s"],
    ["level:>=warning", "level>=warning"],
    // Text keys take only != besides the colon: a value may begin with "<".
    ["route:!=/health", "route!=/health"],
    ["route:<tag>", "route:<tag>"],
    ["extra.order_id:!=7", "extra.order_id!=7"],
    ["has:!=n+1", "has:!=n+1"],
    ["since:>1h", "since:>1h"],
    // Not a word of its own, an unknown key, an earlier word, or nothing after the colon.
    ["xstatus:>5", "xstatus:>5"],
    ["nope:>5", "nope:>5"],
    ["status:>5 slow", "status:>5 slow"],
    ["status:", "status:"],
    ["status:!", "status:!"],
    ["", ""],
  ];
  for (const [typed, want] of cases) assert.equal(joinOperator(typed, typeOf), want, typed);
});

test("the palette sends each page only the part of its text that the page knows", () => {
  const field = { type: "text", help: "" };
  const schema = {
    traces: { status: { type: "number", help: "" }, route: field, service: field },
    endpoints: { route: field, method: field, service: field },
    issues: { kind: field, route: field, service: field },
  };
  const cases: [string, string, string | null][] = [
    ["traces", "status>=500", "status>=500"],
    ["endpoints", "status>=500", null],
    ["issues", "status>=500", null],
    ["endpoints", "route:/books status>=500", "route:/books"],
    ["issues", "checkout status>=500", "checkout"],
    ["issues", "level:error", null],
    // Free text alone goes as typed, blanks and all.
    ["endpoints", "GET  /api", "GET  /api"],
    ["issues", '"reset  by peer"', '"reset  by peer"'],
  ];
  for (const [page, text, want] of cases) assert.equal(textFor(page, text, schema), want, `${page}: ${text}`);
  // Until the schema is known, only free text is sent.
  assert.equal(textFor("endpoints", "route:/books", null), null);
  assert.equal(textFor("endpoints", "books", null), "books");
});
