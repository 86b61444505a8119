// Values that try to deceive the reader, in Debian's Chromium against the real agent: a trace whose
// path, name, app, logger and log message hold the right-to-left override U+202E. The list, the trace
// page, the snapshot file and the in-page widget show the control as a visible mark, never
// obeyed, and a click on the value still searches for the value as stored. Then very long names in
// every column of the grouped pages, the issue page and the services view: the names' column
// keeps its width, long cells are cut, and no page scrolls sideways.
//   QB_AGENT   the agent to run (required)
//   QB_SCREENSHOTS    where the screenshots go (default: build/screenshots beside this folder)
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { traceId } from "./agent.mjs";
import { browserSession, shotsDir, startAgent } from "./browser_session.mjs";
import { downloadSnapshot } from "./snapshot_file.mjs";
import { at } from "./trace_fixtures.mjs";
import { graphql, http, job, rpc, task, websocket } from "./fixtures.mjs";

const agent = await startAgent(async (a) => {
  const page0 = await fetch(`${a.url}/`).then((r) => r.text());
  return page0.includes('id="root"') && (await a.api("counts")).status === 200;
}, "serves no console UI");

const RLO = "\u202E";
const MARK = "<U+202E>";
const PATH = `/rlo/${RLO}gnp.exe`; // read as "/rlo/exe.png" when the override is obeyed
const NAME = `GET ${PATH}`;
const LOGGER = `shop.${RLO}sgol`;
const MESSAGE = `saved ${RLO}fdp.exe for <b>ada</b>`;
const SERVICE = `shop-${RLO}gnp`;

function deceiving() {
  const start = at(30);
  return {
    id: traceId(), kind: "http", name: NAME, start, duration: 4000, status: "ok",
    attrs: { "service.name": SERVICE, "service.role": "web", "http.method": "GET", "http.route": PATH, "http.path": PATH,
             "http.status_code": 200, "http.url": `http://shop.localhost${PATH}`, "telemetry.sdk.language": "python" },
    spans: [{ id: "v", kind: "view", name: `shop.views.${RLO}daolnwod`, start: start + 100, duration: 3000, attrs: {} }],
    logs: [{ time: start + 200, level: "warning", logger: LOGGER, message: MESSAGE, attrs: {} }],
  };
}
const trace = deceiving();

let browser;
let page;
const downloads = mkdtempSync(join(tmpdir(), "qb-downloads-"));
// A page of another origin that loads the widget, told about a request of that name.
const app = createServer((_req, res) => {
  res.setHeader("Content-Type", "text/html; charset=utf-8");
  res.end(`<!doctype html><html lang="en"><head><meta charset="utf-8"><title>app</title></head><body><p>app</p>
<script src="${agent.url}/widget.min.js" data-quillbrook-api="${agent.url}/" data-quillbrook-name="${NAME}"
  data-quillbrook-method="GET" data-quillbrook-status="200" data-quillbrook-id="${trace.id}" data-quillbrook-total="4"
  data-quillbrook-issues="0"></script></body></html>`);
});

// Names of 75 characters and more, without a blank to wrap at, in every column that shows text.
const long = (stem, length = 75) => `${stem}${"_and_more".repeat(20)}`.slice(0, length);
const LONG_QUEUE = long("system.default.queue.for.nightly.billing.reports");
const LONG_ROUTE = `/reports/${"quarterly-".repeat(9)}summary/{id}`;
function longNamed() {
  const traces = [];
  // Tasks with short names, one run in a queue whose name is long; a task of a long name and system.
  for (const name of ["shop.tasks.sync", "shop.tasks.send", "shop.tasks.index"]) {
    const t = task({ name, secondsAgo: 200 });
    if (name === "shop.tasks.sync") t.attrs["task.queue"] = LONG_QUEUE;
    traces.push(t);
  }
  const longTask = task({ name: long("shop.tasks.rebuild_the_search_index_for_every_product"), secondsAgo: 190 });
  longTask.attrs["task.system"] = long("a_task_system_nobody_has_heard_of", 60);
  traces.push(longTask);
  // An endpoint of a long route that fails (an error issue with a long message), beside a short one.
  const failing = http({ route: LONG_ROUTE, path: LONG_ROUTE.replace("{id}", "7"), status: 500, error: true, secondsAgo: 180 });
  failing.errors[0].message = long("the report for the quarter could not be built because", 160);
  traces.push(failing, http({ route: "/a", secondsAgo: 170 }));
  // A GraphQL operation of a long name with a resolver of a long field.
  const op = graphql({ operation: long("ListEveryOrderOfTheQuarterWithItsLines"), secondsAgo: 160 });
  op.spans.push({ id: "res", parent_id: null, kind: "function", name: "resolve", start: op.start + 100, duration: 900,
                  attrs: { "graphql.field": long("Query.ordersOfTheQuarterWithEveryLine") } });
  traces.push(op, graphql({ operation: "Short", secondsAgo: 150 }));
  const ws = websocket({ secondsAgo: 140 });
  ws.attrs["code.view"] = long("chat.consumers.AVeryLongConsumerName");
  ws.attrs["ws.path"] = `/ws/${"room-".repeat(16)}`;
  ws.name = `${ws.attrs["code.view"]} receive`;
  traces.push(ws, websocket({ secondsAgo: 135 }));
  traces.push(job({ name: long("rebuild_every_report_of_every_quarter_since_the_start"), secondsAgo: 130 }), job({ secondsAgo: 125 }));
  const call = rpc({ secondsAgo: 120 });
  call.name = long("reports.v1.QuarterlyReportService/BuildEverySummary");
  call.attrs["rpc.system"] = long("an_rpc_system_of_a_long_name", 60);
  traces.push(call, rpc({ secondsAgo: 115 }));
  // An app of a long name calling a host of a long name.
  const app = http({ service: long("shop-frontend-for-the-quarterly-reports", 60), route: "/b", secondsAgo: 110 });
  app.spans = [{ id: "h", parent_id: null, kind: "http.client", name: "GET", start: app.start + 10, duration: 900,
                 attrs: { "http.request.method": "GET", "url.full": "https://x.example/", "server.address": long("reports.internal.example.com.", 70) } }];
  traces.push(app);
  return traces;
}
const longTraces = longNamed();

before(async () => {
  await agent.send([trace, ...longTraces]);
  await new Promise((resolve) => app.listen(0, "127.0.0.1", resolve));
  browser = await browserSession(agent, shotsDir);
  page = browser.page;
});

after(async () => {
  await browser?.close();
  await agent.dispose();
  await new Promise((resolve) => app.close(resolve));
  rmSync(downloads, { recursive: true, force: true });
});

// The text a locator shows, and the marks inside it.
const shown = (locator) => locator.evaluate((el) => ({
  text: el.textContent,
  marks: [...el.querySelectorAll(".bidi-mark")].map((m) => m.textContent),
}));

// Shown with the mark in place of the control, and the control nowhere in what is shown.
function assertMarked({ text, marks }, want, where) {
  assert.ok(text.includes(want.replaceAll(RLO, MARK)), `${where}: ${JSON.stringify(text)} shows ${JSON.stringify(want.replaceAll(RLO, MARK))}`);
  assert.ok(!text.includes(RLO), `${where}: the control itself is not in ${JSON.stringify(text)}`);
  assert.ok(marks.length >= 1 && marks.every((m) => m === MARK), `${where}: the marks are elements of their own: ${JSON.stringify(marks)}`);
}

test("the traces list shows the name with a mark, and its title attribute too", async () => {
  await page.goto(`${agent.url}/#/traces`);
  const row = page.locator("tr", { hasText: "gnp.exe" }).first();
  await row.waitFor();
  assertMarked(await shown(row), PATH, "the list row");
  const titles = await row.locator("[title]").evaluateAll((els) => els.map((e) => e.getAttribute("title")));
  assert.ok(titles.includes(`/rlo/${MARK}gnp.exe`), `the path's title shows the mark: ${JSON.stringify(titles)}`);
  assert.ok(titles.every((t) => !t.includes(RLO)), `no title obeys the control: ${JSON.stringify(titles)}`);
  await browser.shoot("hostile-list", { narrow: true, full: false });
});

test("the trace page shows the name, the logger and the message with marks, the markup as text", async () => {
  await page.goto(`${agent.url}/#/t/${trace.id}`);
  const name = page.locator(".trace-name");
  await name.waitFor();
  assertMarked(await shown(name), PATH, "the trace's name");
  await page.locator(".trace-tabs .tab", { hasText: "Logs" }).click();
  const log = page.locator("main").getByText("fdp.exe", { exact: false }).first();
  await log.waitFor();
  const logs = await shown(page.locator("main"));
  assertMarked(logs, LOGGER, "the logger");
  assertMarked(logs, MESSAGE, "the message");
  assert.equal(await page.locator("main b").count(), 0, "the message's markup stays text");
  await browser.shoot("hostile-trace-logs", { narrow: true, full: false });
});

test("the snapshot file: its title and the trace page in it show the mark", async () => {
  await page.goto("about:blank");
  await page.goto(`${agent.url}/#/t/${trace.id}`);
  await page.locator(".trace-name").waitFor();
  const file = await downloadSnapshot(page, downloads, false);
  const html = readFileSync(file.path, "utf8");
  const title = /<title>([^<]*)<\/title>/.exec(html)?.[1] ?? "";
  assert.ok(!title.includes(RLO), `the file's title holds no control: ${JSON.stringify(title)}`);
  assert.ok(title.includes(`/rlo/&#60;U+202E&#62;gnp.exe`), `the file's title holds the mark as text: ${JSON.stringify(title)}`);
  const offline = await browser.context.newPage();
  await offline.route(/^https?:/, (r) => r.abort());
  await offline.goto(`file://${file.path}`);
  const name = offline.locator(".trace-name");
  await name.waitFor();
  assertMarked(await shown(name), PATH, "the snapshot's trace name");
  assert.ok((await offline.title()).startsWith(`GET /rlo/${MARK}gnp.exe`), await offline.title());
  await offline.close();
});

test("a click on the endpoint opens its traces by the route as stored, control included", async () => {
  await page.goto(`${agent.url}/#/endpoints`);
  const row = page.locator("main tr", { hasText: "gnp.exe" }).first();
  await row.waitFor();
  assertMarked(await shown(row), PATH, "the endpoint row");
  await row.locator("a").first().click();
  await page.waitForFunction((p) => decodeURIComponent(location.hash).includes(p), PATH);
});

test("the services diagram draws the app's name with the mark as SVG text", async () => {
  await page.goto(`${agent.url}/#/services`);
  // The deceiving app's box among the others of this store.
  const box = page.locator(".map-app").filter({ has: page.locator(".bidi-mark") });
  const name = box.locator(".app-name");
  await name.waitFor();
  assertMarked(await shown(name), SERVICE, "the app's box");
  assert.equal(await name.locator(".bidi-mark").evaluate((m) => m.tagName), "tspan");
  assert.equal(await box.locator("title").textContent(), SERVICE.replaceAll(RLO, MARK));
});

test("the widget's badge shows the request's name with a mark", async () => {
  const other = await browser.context.newPage();
  await other.goto(`http://127.0.0.1:${app.address().port}/`);
  const badgeName = other.locator("quillbrook-widget .badge .name");
  await badgeName.waitFor();
  assertMarked(await shown(badgeName), PATH, "the badge");
  const label = await other.locator("quillbrook-widget .badge").getAttribute("aria-label");
  assert.ok(label.includes(`/rlo/${MARK}gnp.exe`) && !label.includes(RLO), `the badge's label shows the mark: ${JSON.stringify(label)}`);
  await other.close();
});

// Every table of the page as laid out: the page's width, each table's names' column, and every
// cell whose text does not fit, which must be cut with an ellipsis and give its whole text on hover.
const tablesLaidOut = () => page.evaluate(() => {
  const tables = [...document.querySelectorAll("main table")].filter((t) => t.offsetParent !== null).map((table) => {
    const name = table.querySelector("tbody td.name-cell");
    const spilled = [];
    const cut = [];
    for (const td of table.querySelectorAll("tbody td")) {
      if (td.scrollWidth > td.clientWidth + 1) spilled.push(td.textContent.slice(0, 40));
      for (const el of td.querySelectorAll("*")) {
        if (el.scrollWidth <= el.clientWidth + 1 || getComputedStyle(el).overflowX !== "hidden") continue;
        cut.push({ text: el.textContent, title: el.getAttribute("title"), ellipsis: getComputedStyle(el).textOverflow === "ellipsis" });
      }
    }
    return { label: table.getAttribute("aria-label"), width: table.getBoundingClientRect().width,
             name: name ? name.getBoundingClientRect().width : null, spilled, cut };
  });
  return { scrollWidth: document.documentElement.scrollWidth, tables };
});

test("very long names: every table keeps its names' column, cuts long cells and fits the window at 980 px", async () => {
  const { body } = await agent.api(`traces/${longTraces.find((t) => t.errors?.length).id}`);
  const issue = body.issues.find((i) => i.kind === "error");
  assert.ok(issue, "the failing request has an error issue");
  const pages = [
    ["#/endpoints", 1], ["#/graphql", 1], ["#/tasks", 1], ["#/websockets", 1], ["#/jobs", 1], ["#/rpc", 1],
    ["#/tasks?view=calls", 1],
    [`#/group/tasks/${encodeURIComponent("shop.tasks.sync")}`, 2],
    [`#/group/graphql/${encodeURIComponent(longTraces.find((t) => t.spans.some((s) => s.id === "res")).attrs["graphql.operation"])}`, 3],
    [`#/issue/${issue.fingerprint}?in=errors`, 1],
    ["#/services", 1],
  ];
  const seen = new Set();
  for (const [fragment, tables] of pages) {
    await page.goto("about:blank");
    await page.goto(`${agent.url}/${fragment}`);
    await page.locator("main table tbody tr").nth(0).waitFor();
    await page.waitForFunction((n) => document.querySelectorAll("main table").length >= n, tables);
    for (const width of [980, 1440]) {
      await page.setViewportSize({ width, height: 800 });
      await page.waitForFunction((w) => window.innerWidth === w, width);
      const laid = await tablesLaidOut();
      const where = `${fragment} at ${width} px`;
      assert.ok(laid.scrollWidth <= width, `${where}: the page is ${laid.scrollWidth} px wide`);
      assert.equal(laid.tables.length, tables, `${where}: its tables`);
      for (const t of laid.tables) {
        if (t.name !== null) {
          assert.ok(t.name >= Math.min(180, t.width / 4), `${where}, ${t.label}: the names' column is ${Math.round(t.name)} px of ${Math.round(t.width)}`);
        }
        assert.deepEqual(t.spilled, [], `${where}, ${t.label}: cells whose text runs out of them`);
        for (const c of t.cut) {
          assert.ok(c.ellipsis, `${where}, ${t.label}: "${c.text.slice(0, 40)}" is cut with an ellipsis`);
          assert.equal(c.title, c.text, `${where}, ${t.label}: the whole text of "${c.text.slice(0, 40)}" on hover`);
          seen.add(c.text);
        }
      }
    }
    if (fragment === "#/tasks") {
      await page.locator("main table").scrollIntoViewIfNeeded();
      await browser.shoot("hostile-long-tasks", { narrow: true, full: false });
    }
  }
  await page.setViewportSize({ width: 1440, height: 900 });
  // The long texts were there to be cut: each shows cut somewhere, at one width at least.
  for (const text of [LONG_QUEUE, LONG_ROUTE, longTraces.find((t) => t.attrs["rpc.system"])?.name]) {
    assert.ok([...seen].some((s) => s.includes(text)), `"${text}" was cut somewhere: ${JSON.stringify([...seen].map((s) => s.slice(0, 30)))}`);
  }
});
