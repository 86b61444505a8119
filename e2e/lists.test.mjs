// The list sections, the calls sections, the services diagram and the issue page in Debian's
// Chromium (headless, a fresh profile) against the real agent, on a store fed over the SDK protocol.
//   QB_AGENT          the agent to run (required)
//   QB_SCREENSHOTS    where the screenshots go (default: build/screenshots beside this folder)
import assert from "node:assert/strict";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { Agent } from "./agent.mjs";
import { sessionForFile, shotsDir, startAgent, wheelSeen } from "./browser_session.mjs";
import { http, mixedTraces } from "./fixtures.mjs";
import { XSS, chainMap, listTraces, manyBusyRequests, twinCalls, wideMap } from "./list_fixtures.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const agent = await startAgent(async (a) => {
  const page0 = await fetch(`${a.url}/`).then((r) => r.text());
  const routes = await Promise.all(["logs", "mails", "calls?system=sql", "calls/summary", "services", "values"].map((p) => a.api(p)));
  return page0.includes('id="root"') && routes.every((r) => r.status === 200);
}, "serves no console UI or lacks the routes of the list sections");
const shots = shotsDir;

let context;
let page;
let apiRequests;
let pageErrors;
let shoot;
sessionForFile(agent, shots, { clipboard: true }, (s) => ({ context, page, apiRequests, pageErrors, shoot } = s));

// A fresh load each time, as a user opening a link would: the counts and the sidebar are current.
const open = async (fragment) => {
  await page.goto("about:blank");
  await page.goto(`${agent.url}/${fragment}`);
  await page.waitForSelector("main .page");
};
const hash = () => page.evaluate(() => decodeURIComponent(location.hash));
const headers = (label) => page.locator(`main table[aria-label="${label}"] > thead th`).allTextContents();
const rows = (label) => page.locator(`main table[aria-label="${label}"] > tbody > tr[data-row]`);

const LISTS = [
  ["traces", "Search", "Every trace matching the search, newest first.", "Traces",
    ["Trace", "Status", "Duration", "Queries", "Issues", "When"],
    ["No traces match", "Search names and paths, or filter: status>=500, task:send_*, kind:command."],
    ["No traces match", "Search names and paths, or filter: status>=500, task:send_*, kind:command."]],
  ["logs", "Logs", "Log records from every request, task and job.", "Logs",
    ["Time", "Level", "Message", "Logger", "Request"],
    ["No log records yet", "Records from requests, tasks and jobs show up here."],
    ["No log records match", "Records from requests, tasks and jobs are searchable here."]],
  ["mails", "Emails", "Every email your app sent, with the request that sent it.", "Emails",
    ["Subject", "To", "From", "Request", "When"],
    ["No emails yet", "Emails your app sends show up here."],
    ["No emails match", "Emails your app sends show up here."]],
  ["errors", "Errors", "Exceptions from requests, tasks and jobs, grouped by type and place.", "Errors",
    ["Issue", "Type", "Endpoints", "Events", "Last seen", "First seen"],
    ["No errors yet", "Exceptions from requests, tasks and jobs show up here, grouped by where they happen."],
    ["No errors match", "Try a broader search."]],
  ["issues", "Issues", "What could be better: N+1 and duplicate calls, slow queries and calls, blocking calls, transactions.", "Issues",
    ["Issue", "Type", "Endpoints", "Events", "Last seen", "First seen"],
    ["No issues found", "N+1 queries, duplicate and slow SQL, transaction and htmx mistakes show up here."],
    ["No issues match", "Try a broader search."]],
  ["services", "Services", "Your app's web, workers and commands, and the databases, caches, mail servers and brokers they call.", "Services",
    ["Service", "Kind", "Role · used by", "Calls", "Time", "Avg", "Errors", "Last"],
    ["No services yet", "Databases, caches, mail servers and brokers appear here after the first call that uses them."],
    ["No services match", "Databases, caches, mail servers and brokers appear here after the first call that uses them."]],
];
const NOTHING = encodeURIComponent("since:2001-01-01 until:2001-01-02");

async function emptyPage(title, text) {
  await page.locator(".empty h2", { hasText: title }).waitFor();
  assert.equal(await page.locator(".empty h2").textContent(), title);
  assert.equal(await page.locator(".empty p").first().textContent(), text);
}

test("an empty store: each list section and a calls section show their title, description and empty page", async () => {
  for (const [id, title, description, , , empty] of LISTS) {
    await open(`#/${id}`);
    await page.getByRole("heading", { name: title, level: 1 }).waitFor();
    assert.equal(await page.locator(".page-head p").first().textContent(), description);
    await emptyPage(...empty);
    if (id === "services") await shoot("list-services-empty", { narrow: false });
  }
  await open("#/calls/sql");
  await page.getByRole("heading", { name: "Database", level: 1 }).waitFor();
  await emptyPage("No queries yet", "Queries your app makes show up here.");
  assert.equal(await page.locator("main .cards").count(), 0, "no cards without calls");
  await shoot("calls-empty", { narrow: false });
});

test("with traces stored, each list section shows its columns, and its no-match page for a search that finds nothing", async () => {
  await agent.send([...mixedTraces(), ...listTraces()]);
  for (const [id, title, , label, columns, , none] of LISTS) {
    await open(`#/${id}`);
    await page.getByRole("heading", { name: title, level: 1 }).waitFor();
    await rows(label).first().waitFor();
    assert.deepEqual(await headers(label), columns, id);
    await shoot(`list-${id}`);
    await open(`#/${id}?q=${NOTHING}`);
    await emptyPage(...none);
  }
});

test("logs: levels are marked, a row opens in place, and \"Show logs from\" this request narrows the list", async () => {
  await open("#/logs");
  const failed = rows("Logs").filter({ hasText: "charge failed" }).first();
  await failed.waitFor();
  assert.match(await failed.getAttribute("class"), /tone-error/);
  assert.match(await rows("Logs").filter({ hasText: "retrying the charge" }).first().getAttribute("class"), /tone-warning/);
  assert.match(await rows("Logs").filter({ hasText: "replica lag 12s" }).first().getAttribute("class"), /tone-error/);
  assert.doesNotMatch(await rows("Logs").filter({ hasText: "checkout started" }).first().getAttribute("class"), /tone-/);
  // Markup in a message is text.
  assert.equal(await failed.locator("td").nth(2).textContent(), `charge failed: ${XSS}`);
  assert.equal(await page.locator("main img").count(), 0);

  await failed.locator("td").nth(2).click();
  await page.waitForFunction(() => location.hash.includes("open="));
  const detail = page.locator("tr.detail-row");
  await detail.locator("pre.exception", { hasText: "PaymentError: declined" }).waitFor();
  assert.equal(await detail.locator("pre.message").textContent(), `charge failed: ${XSS}`);
  assert.match(await detail.getByRole("link", { name: "Open request" }).getAttribute("href"), /^#\/t\/[0-9A-Z]{26}\?from=.*&tab=logs$/);
  await detail.getByRole("button", { name: "Copy the message" }).click();
  await detail.getByText("Copied").waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `charge failed: ${XSS}`);
  await shoot("list-logs-open", { narrow: false });

  const traceId = (await detail.locator("dt", { hasText: /^trace_id$/ }).locator("xpath=following-sibling::dd[1]").locator(".fact-value").textContent()).trim();
  await detail.getByRole("button", { name: "this request" }).click();
  await page.waitForFunction((id) => decodeURIComponent(location.hash).includes(`q=trace:${id}`), traceId);
  await page.waitForFunction(() => document.querySelectorAll('main table[aria-label="Logs"] > tbody > tr[data-row]').length === 4);
  assert.deepEqual((await rows("Logs").locator("td:nth-child(3)").allTextContents()).sort(),
                   ["cart loaded", `charge failed: ${XSS}`, "checkout started", "retrying the charge"]);
  assert.match(await page.locator(".chip").first().textContent(), new RegExp(`trace:${traceId}`));

  // An extra.* attribute narrows the list with its own key.
  await open("#/logs");
  await rows("Logs").filter({ hasText: "checkout started" }).first().locator("td").nth(2).click();
  await page.getByRole("button", { name: "Show logs with extra.order_id = 7" }).click();
  await page.waitForFunction(() => decodeURIComponent(location.hash).includes("extra.order_id:7"));
  await page.waitForFunction(() => [...document.querySelectorAll('main table[aria-label="Logs"] > tbody > tr[data-row]')]
    .every((r) => r.textContent.includes("checkout started")));
  assert.equal(await rows("Logs").count(), 4);
});

test("emails: an unsent mail is marked, stand-ins replace a missing subject and sender, a row shows the mail's span", async () => {
  await open("#/mails");
  const unsent = rows("Emails").filter({ hasText: "Not sent" });
  await unsent.waitFor();
  assert.match(await unsent.getAttribute("class"), /tone-error/);
  await unsent.getByText("Not sent").waitFor();
  const bare = rows("Emails").filter({ hasText: "(no subject)" });
  assert.equal(await bare.locator("td").nth(2).textContent(), "—");
  assert.doesNotMatch(await rows("Emails").filter({ hasText: "Welcome!" }).first().getAttribute("class"), /tone-error/);
  const order = rows("Emails").filter({ hasText: "Your order" }).first();
  assert.equal(await order.locator("td").first().textContent(), "Your order <b>#7</b>");
  assert.equal(await order.locator("td").nth(1).textContent(), "ada@example.com, bob@example.com+1 more");
  assert.equal(await page.locator("main table b").count(), 0);

  await unsent.locator("td").first().click();
  const detail = page.locator("tr.detail-row");
  await detail.locator("dt", { hasText: "mail.subject" }).waitFor();
  assert.equal(await detail.locator(".fact-value").first().textContent(), "Receipt");
  assert.match(await detail.getByRole("link", { name: "Open request" }).getAttribute("href"), /&tab=tree&span=m1$/);
  await shoot("list-mails-open", { narrow: false });
});

test("errors and issues open their issue page, whose endpoints open the group page", async () => {
  await open("#/errors");
  const error = rows("Errors").first();
  await error.waitFor();
  assert.equal(await error.locator("strong").textContent(), "ZeroDivisionError");
  await error.locator("td").nth(3).click();
  await page.waitForFunction(() => /^#\/issue\/[0-9a-f]{16}\?in=errors$/.test(location.hash));
  await page.getByRole("heading", { name: "ZeroDivisionError: division by zero", level: 1 }).waitFor();
  assert.equal(await page.locator(".crumbs a").first().textContent(), "Errors");
  assert.match(await page.locator(".issue-meta .muted").textContent(),
               /^2 events · in 2 stored requests · first seen .+ · last seen .+$/);
  await page.getByText("Events over time").waitFor();
  assert.equal(await page.locator("table[aria-label=Requests] tbody tr").count(), 2);
  assert.match(await page.getByRole("link", { name: "Open request →" }).getAttribute("href"), /tab=error$/);
  await shoot("issue-error");
  await page.locator(".issue-endpoints a", { hasText: "POST /orders" }).click();
  await page.waitForFunction(() => location.hash.startsWith("#/group/endpoints/POST%20%2Forders"));
  await page.getByRole("link", { name: /View all 2 calls/ }).waitFor();

  await open("#/issues");
  const issue = rows("Issues").filter({ hasText: "N+1" }).first();
  await issue.waitFor();
  assert.match(await issue.getAttribute("class"), /tone-warning/);
  await issue.locator("td").nth(1).click();
  await page.waitForFunction(() => /^#\/issue\/[0-9a-f]{16}$/.test(location.hash));
  await page.locator(".hint-card").waitFor();
  assert.equal(await page.locator(".crumbs a").first().textContent(), "Issues");
  assert.deepEqual(await page.locator(".issue-endpoints li").allTextContents(), ["GET /books", "POST /checkout"]);
  await shoot("issue-n-plus-one");
  await page.locator(".issue-endpoints a", { hasText: "GET /books" }).click();
  await page.waitForFunction(() => location.hash.startsWith("#/group/endpoints/GET%20%2Fbooks"));

  await open("#/issue/0000000000000000");
  await page.getByText("Issue not found").waitFor();
  await page.getByText("It may have been dropped with old traces.").waitFor();
  await page.getByRole("link", { name: "Back to issues" }).waitFor();
});

// A point on an arrow of the diagram, in page coordinates.
const arrowPoint = (edge) => edge.evaluate((a) => {
  const path = a.querySelector(".edge-line");
  const p = path.getPointAtLength(path.getTotalLength() * 0.8);
  const m = path.getScreenCTM();
  return { x: p.x * m.a + m.e, y: p.y * m.d + m.f };
});

test("services: a box per app and system, an arrow opens its traces, zoom is kept, and the Mermaid text renders", async () => {
  const answer = (await agent.api("services")).body;
  await open("#/services");
  await page.locator(".map-app").first().waitFor();
  const apps = new Set(answer.apps.map((a) => a.service));
  assert.equal(await page.locator(".map-app").count(), apps.size);
  assert.equal(await page.locator(".map-host").count(), answer.services.length);
  assert.deepEqual((await page.locator(".map-app .app-name").allTextContents()).sort(), [...apps].sort());
  await shoot("services-diagram");

  const edge = page.locator('a.map-edge[aria-label^="shop web: "]').filter({ has: page.locator("title", { hasText: "Click for the traces." }) })
    .first();
  const title = await edge.getAttribute("aria-label");
  assert.match(title, /^shop web: \d+ calls? in \d+ traces?, .+\. Click for the traces\.$/);
  const { x, y } = await arrowPoint(edge);
  await page.mouse.click(x, y);
  await page.waitForFunction(() => decodeURIComponent(location.hash).startsWith("#/traces?q=service:shop peer:"));
  await rows("Traces").first().waitFor();

  await open("#/services");
  await page.locator(".map-app").first().waitFor();
  const before = await page.locator(".map-zoom").textContent();
  await page.getByRole("button", { name: "Zoom out" }).click();
  const zoom = await page.evaluate(() => localStorage.getItem("quillbrook:map-zoom"));
  assert.ok(["0.5", "0.67", "0.8", "0.9", "1", "1.1", "1.25"].includes(zoom), zoom);
  assert.notEqual(await page.locator(".map-zoom").textContent(), before);
  await page.reload();
  await page.locator(".map-app").first().waitFor();
  assert.equal(await page.locator(".map-zoom").textContent(), `${Math.round(Number(zoom) * 100)}%`);

  await page.getByTitle("Copy as Mermaid, for a README or an issue").click();
  await page.getByText("Copied").waitFor();
  const text = await page.evaluate(() => navigator.clipboard.readText());
  assert.match(text, /^flowchart LR\n/);
  assert.ok(text.includes("we#quot;ird #lt;b#gt;app#lt;/b#gt;"), "the odd app's name is escaped");
  const check = await context.newPage();
  await check.setContent("<!doctype html><html><body></body></html>");
  await check.addScriptTag({ path: join(here, "node_modules", "mermaid", "dist", "mermaid.min.js") });
  const rendered = await check.evaluate(async (source) => {
    window.mermaid.initialize({ startOnLoad: false, securityLevel: "strict" });
    try {
      await window.mermaid.parse(source);
      const { svg } = await window.mermaid.render("services", source);
      return { svg };
    } catch (e) {
      return { error: String(e?.message ?? e) };
    }
  }, text);
  await check.close();
  assert.equal(rendered.error, undefined);
  for (const name of ["shop", "billing", "web · Python", "api.stripe.example"]) assert.ok(rendered.svg.includes(name), name);
  assert.ok(rendered.svg.includes("we&quot;ird &lt;b&gt;app&lt;/b&gt;") || rendered.svg.includes('we"ird &lt;b&gt;app&lt;/b&gt;'),
            "the odd name shows as text");

  // Clicking an app row sets the app scope when there is more than one app.
  await open("#/services");
  await page.getByLabel("Show").waitFor(); // the shell knows the apps
  await rows("Services").filter({ hasText: "billing" }).first().click();
  await page.waitForFunction(() => localStorage.getItem("quillbrook:service") === "billing");
  await page.waitForFunction(() => document.querySelectorAll(".map-app").length === 1);
  await page.getByLabel("Show").selectOption("");
  // The next diagrams take the zoom that fits them.
  await page.evaluate(() => localStorage.removeItem("quillbrook:map-zoom"));
});

test("a calls section per system shows its cards and rows; a row opens in place and leads to its requests", async () => {
  const SYSTEMS = [
    ["sql", "Database", "SQL statements across requests: how often they run, how long they take, and their query plans.", ["Calls", "Time", "Per request", "Failed"]],
    ["redis", "Redis", "Redis commands your app runs: which keys, how often, how long they take, how often they fail.", ["Calls", "Time", "Per request", "Failed"]],
    ["cache", "Cache", "Cache reads and writes through your framework's cache: hit rate, keys, and time.", ["Calls", "Time", "Per request", "Failed", "Hit rate"]],
    ["http.client", "HTTP calls", "The HTTP calls your app makes to other services: how often, how long they take, how often they fail.", ["Calls", "Time", "Per request", "Failed"]],
    ["neo4j", "Neo4j", "Neo4j commands your app makes: how often, how long they take, how often they fail.", ["Calls", "Time", "Per request", "Failed"]],
  ];
  const columns = (extra) => ["Name", "Calls", "Requests", "Max / request", "Failed", ...extra, "Total time", "Slowest"];
  for (const [system, label, description, cards] of SYSTEMS) {
    await open(`#/calls/${system}`);
    await page.getByRole("heading", { name: label, level: 1 }).waitFor();
    // The description names the system's kind of call once the section's counts have arrived.
    await page.waitForFunction((want) => document.querySelector(".page-head p")?.textContent === want, description,
                               { timeout: 10_000 }).catch(() => {});
    assert.equal(await page.locator(".page-head p").first().textContent(), description);
    await rows(label).first().waitFor();
    await page.locator("main .cards .card-label").first().waitFor(); // the summary is its own request
    assert.deepEqual(await page.locator("main .cards .card-label").allTextContents(), cards, system);
    assert.deepEqual(await headers(label), columns(system === "redis" ? ["Via"] : system === "cache" ? ["Hit rate"] : []), system);
    assert.equal(await page.locator("nav .nav-link.current .nav-label").textContent(), label);
    assert.equal(await page.getByLabel("Auto-refresh").count(), 0, "only the refresh-now button");
  }
  await open("#/calls/cache");
  await page.getByText("4 of 8 gets").waitFor();
  await open("#/calls/redis");
  assert.deepEqual(await page.locator(".filters .filter-button").allTextContents(), ["Time ▾", "Instance ▾", "Operation ▾", "Outcome ▾", "Via ▾"]);

  await open("#/calls/sql");
  const repeated = rows("Database").filter({ hasText: "SELECT * FROM book" });
  await repeated.getByText("Repeated").waitFor();
  const marked = rows("Database").filter({ hasText: "coupon" });
  assert.equal(await marked.locator(".call-main").textContent(), `SELECT '${XSS}' FROM coupon WHERE code = %s`);
  await shoot("calls-sql");
  await marked.locator("td").nth(1).click();
  const detail = page.locator("tr.detail-row");
  assert.equal(await detail.locator("pre").textContent(), `SELECT '${XSS}' FROM   coupon\n  WHERE code = %s`);
  await detail.getByRole("link", { name: "Latest query →" }).waitFor();
  await shoot("calls-sql-open", { narrow: false });
  await detail.getByRole("link", { name: "Show 4 requests with this query" }).click();
  await page.waitForFunction(() => decodeURIComponent(location.hash).startsWith("#/traces?q=call:"));
  await page.waitForFunction(() => document.querySelectorAll('main table[aria-label="Traces"] > tbody > tr[data-row]').length === 4);
  assert.equal(await page.evaluate(() => window.__xss), undefined);

  await open("#/calls/zookeeper");
  await page.getByRole("heading", { name: "Zookeeper", level: 1 }).waitFor();
  await emptyPage("No Zookeeper calls yet", "Zookeeper calls your app makes show up here.");
});

test("a services map with one app, or with 200 systems, stays readable", async () => {
  await agent.send([...wideMap("wide", 1, 200), ...wideMap("five", 5, 30)]);
  await open(`#/services?q=${encodeURIComponent("service:wide0")}`);
  await page.locator(".map-app").first().waitFor();
  assert.equal(await page.locator(".map-host").count(), 40);
  await page.getByText("160 lighter systems left out here, listed in the table").waitFor();
  assert.equal(await rows("Services").count(), 201);
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), "no sideways scroll");
  // The drawn systems stand in columns that fit the width at a zoom where their names read.
  assert.ok(Number.parseInt(await page.locator(".map-zoom").textContent(), 10) >= 90);
  await shoot("services-200-hosts", { full: false });

  // A chain of apps as long as the diagram's width fits only at 50 %: it opens where its names read,
  // scrolls sideways in its own box, and can be zoomed out.
  await agent.send(chainMap("chain", 3, 21));
  await open(`#/services?q=${encodeURIComponent("service:chain*")}`);
  await page.waitForFunction(() => document.querySelectorAll(".map-app").length === 3);
  const map = await page.locator(".map-scroll").evaluate((box) => ({
    width: box.querySelector("svg").viewBox.baseVal.width, room: box.clientWidth, scrolls: box.scrollWidth > box.clientWidth }));
  assert.ok(map.width * 0.67 > map.room, `a diagram that fits only at 50 %: ${JSON.stringify(map)}`);
  assert.ok(Number.parseInt(await page.locator(".map-zoom").textContent(), 10) >= 90, await page.locator(".map-zoom").textContent());
  assert.ok(map.scrolls, "it scrolls in its box");
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), "the page does not scroll sideways");
  const opened = await page.locator(".map-zoom").textContent();
  await page.getByRole("button", { name: "Zoom out" }).click();
  assert.ok(Number.parseInt(await page.locator(".map-zoom").textContent(), 10) < Number.parseInt(opened, 10), "zoomed out");
  await page.evaluate(() => localStorage.removeItem("quillbrook:map-zoom"));

  await open(`#/services?q=${encodeURIComponent("service:five*")}`);
  await page.waitForFunction(() => document.querySelectorAll(".map-app").length === 5);
  assert.equal(await page.locator(".map-host").count(), 30);
  await shoot("services-5-apps-30-hosts", { narrow: false });
});

// Two redis servers that both read "redis" (one the SDK knows by its alias, one by its address),
// and a heavy edge to one of them that crosses the column of the app its caller calls.
function lookAlikeRedis() {
  const traces = [];
  for (let i = 0; i < 3; i++) {
    const shop = http({ service: "alike-shop", route: "/cart", secondsAgo: 40 + i });
    shop.attrs["w3c.trace_id"] = `alike${i}`;
    shop.spans = [{ id: "out", parent_id: null, kind: "http.client", name: "POST", start: shop.start + 5, duration: 900,
                    attrs: { "http.request.method": "POST", "url.full": "http://billing.local/pay", "server.address": "alike-billing.local",
                             "url.scheme": "http", "w3c.span_id": `alike-out${i}` } }];
    for (let k = 0; k < 800; k++) {
      shop.spans.push({ id: `r${k}`, parent_id: null, kind: "redis", name: "GET", start: shop.start + 10 + k, duration: 5,
                        attrs: { "db.system": "redis", "db.operation": "GET" } });
    }
    shop.spans.push({ id: "r6379", parent_id: null, kind: "redis", name: "GET", start: shop.start + 900, duration: 5,
                      attrs: { "db.system": "redis", "db.operation": "GET", "server.address": "redis", "server.port": 6379 } });
    const billing = http({ service: "alike-billing", route: "/pay", method: "POST", secondsAgo: 40 + i - 0.001 });
    Object.assign(billing.attrs, { "w3c.trace_id": `alike${i}`, "w3c.parent_span_id": `alike-out${i}` });
    traces.push(shop, billing);
  }
  return traces;
}

test("services map: boxes that would read alike say what tells them apart, and edges keep 10 px clear of other boxes", async () => {
  await agent.send(lookAlikeRedis());
  await open(`#/services?q=${encodeURIComponent("service:alike-*")}`);
  await page.waitForFunction(() => document.querySelectorAll(".map-app").length === 2 && document.querySelectorAll(".map-edge").length >= 3);
  const redis = await page.locator(".map-host").evaluateAll((hosts) => hosts.map((h) => [...h.querySelectorAll("text")].map((t) => t.textContent))
    .filter(([name]) => name === "redis"));
  assert.equal(redis.length, 2, JSON.stringify(redis));
  assert.notDeepEqual(redis[0], redis[1], "the two redis boxes read apart");
  assert.ok(redis.some(([, detail]) => detail.includes("redis:6379")), `the address shows: ${JSON.stringify(redis)}`);
  // Each edge, sampled along its path, against each box it neither leaves nor enters (those its
  // ends touch): at least 10 px from the side of its stroke, in the diagram's units (less a rounding:
  // the browser keeps a path's points in single precision).
  const near = await page.evaluate(() => {
    const boxes = [...document.querySelectorAll(".map-app, .map-host > g")].map((g) => {
      const m = /translate\(([-\d.]+),([-\d.]+)\)/.exec(g.getAttribute("transform"));
      const rect = g.querySelector("rect");
      return { name: g.querySelector("text").textContent, x: Number(m[1]), y: Number(m[2]), w: rect.width.baseVal.value, h: rect.height.baseVal.value };
    });
    const distance = (p, b) => Math.hypot(Math.max(b.x - p.x, 0, p.x - (b.x + b.w)), Math.max(b.y - p.y, 0, p.y - (b.y + b.h)));
    const out = [];
    for (const line of document.querySelectorAll(".map-edge .edge-line")) {
      const length = line.getTotalLength();
      const points = Array.from({ length: 401 }, (_, i) => line.getPointAtLength((length * i) / 400));
      const ends = [points[0], points[points.length - 1]];
      const half = Number(line.getAttribute("stroke-width")) / 2;
      for (const b of boxes) {
        if (ends.some((p) => distance(p, b) < 1)) continue;
        const gap = Math.min(...points.map((p) => distance(p, b))) - half;
        if (gap < 9.95) out.push(`${line.closest("a").getAttribute("aria-label").split(":")[0]} passes ${gap.toFixed(1)} px from ${b.name}`);
      }
    }
    return out;
  });
  assert.deepEqual(near, []);
  await shoot("services-alike", { full: false });
});

test("rows and boxes that differ only by database or host read apart: the Database section, Issues, the services map", async () => {
  await agent.send([twinCalls()]);
  const scope = encodeURIComponent("service:twin-shop");
  // What a row shows of itself: what tells it apart when it has that, its name and its line of code.
  const shown = (label) => rows(label).evaluateAll((trs) => trs.map((tr) => {
    const cell = tr.querySelector("td");
    const apart = cell.querySelector(".apart");
    const whole = apart && apart.scrollWidth <= apart.clientWidth + 1 && apart.getBoundingClientRect().right <= cell.getBoundingClientRect().right + 0.5;
    return { text: [...cell.querySelectorAll(".apart, .cut")].map((e) => e.textContent).join(" | "), apart: apart?.textContent ?? null, whole };
  }));
  await open(`#/calls/sql?q=${scope}`);
  await page.waitForFunction(() => document.querySelectorAll('main table[aria-label="Database"] > tbody > tr[data-row]').length === 6);
  const calls = await shown("Database");
  assert.equal(new Set(calls.map((r) => r.text)).size, 6, JSON.stringify(calls, null, 1));
  assert.deepEqual(calls.filter((r) => r.text.includes("UPDATE stock")).map((r) => r.apart).sort(), ["default", "eu", "replica", "us"]);
  // The default database's SELECT is one row with the shop's own (one statement on one database),
  // and its line of code tells it apart already.
  assert.equal(calls.filter((r) => r.text.includes("SELECT * FROM book") && r.apart === null).length, 2, JSON.stringify(calls, null, 1));
  assert.ok(calls.every((r) => r.apart === null || r.whole), "each tag is whole, in its cell");

  await open(`#/issues?q=${scope}`);
  await rows("Issues").nth(5).waitFor();
  // The tags come once the issues' latest traces are read.
  await page.waitForFunction(() => document.querySelectorAll('main table[aria-label="Issues"] .apart').length === 6);
  const issues = await shown("Issues");
  assert.equal(new Set(issues.map((r) => r.text)).size, 6, JSON.stringify(issues, null, 1));
  assert.deepEqual(issues.filter((r) => r.text.includes("N+1")).map((r) => r.apart).sort(), ["default", "replica"]);
  assert.ok(issues.every((r) => r.whole), "each tag is whole, in its cell");
  await shoot("issues-twins", { narrow: false, full: false });

  await open(`#/services?q=${scope}`);
  await page.waitForFunction(() => document.querySelectorAll(".map-host").length === 4);
  const boxes = await page.locator(".map-host").evaluateAll((hosts) => hosts.map((h) => [...h.querySelectorAll("text")].map((t) => t.textContent)));
  assert.equal(new Set(boxes.map((b) => b.join(" / "))).size, 4, JSON.stringify(boxes));
  const lines = boxes.map((b) => b.join(" / "));
  for (const part of ["5432", "5433", "production", "staging"]) assert.ok(lines.some((l) => l.includes(part)), `${part}: ${JSON.stringify(lines)}`);
  // Each line fits its box.
  const over = await page.locator(".map-host").evaluateAll((hosts) => hosts.flatMap((h) => {
    const box = h.querySelector("rect").getBoundingClientRect();
    return [...h.querySelectorAll("text")].filter((t) => t.getBoundingClientRect().right > box.right).map((t) => t.textContent);
  }));
  assert.deepEqual(over, []);
  await shoot("services-twins", { narrow: false, full: false });
});

test("\"Load older\" appends the next page of logs, emails and traces", async () => {
  await agent.send(manyBusyRequests(250), { perFrame: 250 });
  for (const [fragment, label, button] of [["#/logs", "Logs", "Load older logs"], ["#/mails", "Emails", "Load older emails"],
                                           ["#/traces", "Traces", "Load older"]]) {
    await open(fragment);
    await page.waitForFunction((l) => document.querySelectorAll(`main table[aria-label="${l}"] > tbody > tr[data-row]`).length === 100, label);
    const last = await rows(label).nth(99).locator("td").first().textContent();
    await page.getByRole("button", { name: button, exact: true }).click();
    await page.waitForFunction((l) => document.querySelectorAll(`main table[aria-label="${l}"] > tbody > tr[data-row]`).length === 200, label);
    assert.equal(await rows(label).nth(99).locator("td").first().textContent(), last, `${label}: the first page stays in place`);
    await page.getByText("200 shown").waitFor();
  }
});

// Where the row at `index` of a list stands on screen, in px from the window's top.
const rowTop = (label, index) => page.evaluate(([l, i]) => Math.round(
  document.querySelectorAll(`main table[aria-label="${l}"] > tbody > tr[data-row]`)[i].getBoundingClientRect().top), [label, index]);
const afterFrames = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

test("a row opened in place stays where it was on screen: opening, moving to another row and closing, by click and by Enter", async () => {
  for (const [fragment, label] of [["#/logs", "Logs"], ["#/mails", "Emails"], ["#/calls/sql", "Database"], ["#/calls/http.client", "HTTP calls"]]) {
    await open(fragment);
    await rows(label).nth(40).waitFor();
    // The first row 1,200 px or more down the page, scrolled to 150 px from the window's top as a user does.
    const first = await page.evaluate((l) => [...document.querySelectorAll(`main table[aria-label="${l}"] > tbody > tr[data-row]`)]
      .findIndex((r) => r.getBoundingClientRect().top + window.scrollY >= 1200), label);
    assert.ok(first > 0, `${label}: a row 1,200 px down`);
    await wheelSeen(page);
    await page.evaluate(([l, i]) => {
      const row = document.querySelectorAll(`main table[aria-label="${l}"] > tbody > tr[data-row]`)[i];
      window.scrollTo(0, row.getBoundingClientRect().top + window.scrollY - 150);
    }, [label, first]);
    await afterFrames();
    // The row at `index` open (or none open), as the address and the table say: when another row was
    // open before, the address and a detail row say so already, and only the row itself tells.
    const opened = (want, index) => page.waitForFunction(([w, l, i]) => new URLSearchParams(location.hash.split("?")[1] ?? "").has("open") === w &&
      (document.querySelector("main tr.detail-row") !== null) === w &&
      document.querySelectorAll(`main table[aria-label="${l}"] > tbody > tr[data-row]`)[i]?.getAttribute("aria-expanded") === String(w),
      [want, label, index]);
    // Each step: where the row stood before it, and where it stands once the list has changed.
    const steps = [
      ["a click opens it", first, () => rows(label).nth(first).locator("td").nth(1).click(), true],
      ["a click on a row below opens that one", first + 3, () => rows(label).nth(first + 3).locator("td").nth(1).click(), true],
      ["a click on it closes it", first + 3, () => rows(label).nth(first + 3).locator("td").nth(1).click(), false],
    ];
    for (const [what, index, act, open] of steps) {
      // As a user scrolls a row into sight before clicking it.
      await rows(label).nth(index).scrollIntoViewIfNeeded();
      const before = await rowTop(label, index);
      await act();
      await opened(open, index);
      await afterFrames();
      assert.ok(Math.abs((await rowTop(label, index)) - before) <= 2, `${label}, ${what}: at ${before} px, now at ${await rowTop(label, index)} px`);
    }
    // j twice from the row last opened, then Enter.
    await page.keyboard.press("j");
    await page.keyboard.press("j");
    const before = await rowTop(label, first + 5);
    assert.equal(await page.evaluate(() => document.activeElement?.closest("main [data-row]") !== null), true);
    await page.keyboard.press("Enter");
    await opened(true, first + 5);
    await afterFrames();
    assert.ok(Math.abs((await rowTop(label, first + 5)) - before) <= 2, `${label}, Enter: at ${before} px, now at ${await rowTop(label, first + 5)} px`);
    assert.equal(await rows(label).nth(first + 5).getAttribute("aria-expanded"), "true", `${label}: Enter opened the focused row`);
  }
});

// Where a list stands: its rows, the page's scroll position and the place of the focused row among
// the rows (-1 when the focus is elsewhere).
const listPlace = (label) => page.evaluate((l) => {
  const all = [...document.querySelectorAll(`main table[aria-label="${l}"] > tbody > tr[data-row]`)];
  return { rows: all.length, y: window.scrollY, focused: all.indexOf(document.activeElement?.closest("[data-row]")) };
}, label);

test("after \"Load older\" twice, Back and Escape from a trace bring back every loaded row, the place and the focus on the opened row", async () => {
  for (const [fragment, label, button, ways] of [["#/logs", "Logs", "Load older logs", ["Back", "Escape"]],
                                                 ["#/mails", "Emails", "Load older emails", ["Back"]],
                                                 ["#/traces", "Traces", "Load older", ["Escape"]]]) {
    await open(fragment);
    await rows(label).nth(99).waitFor();
    for (let i = 0; i < 2; i++) {
      const before = await rows(label).count();
      await page.getByRole("button", { name: button, exact: true }).click();
      await page.waitForFunction(([l, n]) => document.querySelectorAll(`main table[aria-label="${l}"] > tbody > tr[data-row]`).length > n,
                                 [label, before]);
    }
    const loaded = await rows(label).count();
    assert.ok(loaded > 200, `${label}: ${loaded} rows loaded`);
    for (const leave of ways) {
      // Far down the list, past what its first page holds, as a user scrolls.
      await wheelSeen(page);
      const y = await page.evaluate(() => { window.scrollTo(0, Math.min(7000, document.documentElement.scrollHeight - innerHeight - 100)); return window.scrollY; });
      assert.ok(y > 3200, `${label}: scrolled to ${y}`);
      await page.waitForTimeout(100);
      // A row with a trace link in sight.
      const opened = await page.evaluate((l) => [...document.querySelectorAll(`main table[aria-label="${l}"] > tbody > tr[data-row]`)]
        .findIndex((row) => {
          const r = row.querySelector('a[href^="#/t/"]')?.getBoundingClientRect();
          return r && r.top > 120 && r.bottom < window.innerHeight - 40;
        }), label);
      assert.ok(opened >= 100, `${label}: a loaded row in sight (${opened})`);
      const left = await listPlace(label);
      await rows(label).nth(opened).locator('a[href^="#/t/"]').first().click();
      await page.waitForFunction(() => location.hash.startsWith("#/t/"));
      await page.locator("main .page").waitFor();
      if (leave === "Back") await page.goBack();
      else await page.keyboard.press("Escape");
      await page.waitForFunction(() => !location.hash.startsWith("#/t/"));
      await page.waitForFunction(([l, n]) => document.querySelectorAll(`main table[aria-label="${l}"] > tbody > tr[data-row]`).length >= n,
                                 [label, loaded], { timeout: 5000 }).catch(() => undefined);
      await page.waitForFunction(() => document.activeElement?.closest("main [data-row]"), null, { timeout: 5000 }).catch(() => undefined);
      await page.waitForFunction((to) => Math.abs(window.scrollY - to) <= 8, left.y, { timeout: 3000 }).catch(() => undefined);
      const back = await listPlace(label);
      assert.deepEqual({ rows: back.rows, focused: back.focused }, { rows: loaded, focused: opened }, `${label}, ${leave}`);
      assert.ok(Math.abs(back.y - left.y) <= 8, `${label}, ${leave}: left at ${left.y}, back at ${back.y}`);
      assert.equal(new URL(page.url()).hash, fragment, `${label}, ${leave}: the list's own entry`);
    }
    // j goes on from the row that was opened.
    const at = (await listPlace(label)).focused;
    await page.keyboard.press("j");
    assert.equal((await listPlace(label)).focused, at + 1);
  }
});

test("at a 2 s auto-refresh while traces arrive: a focused row near the list's head keeps its place and the focus; scrolled, the rows in view stay", async () => {
  await page.evaluate(() => localStorage.setItem("quillbrook:refresh", "2000"));
  let sent = 0;
  // A request arrives, with a log record and a mail, and the next tick shows it; the test does not
  // wait for the period to end, but starts the tick as the button does, without moving the focus
  // or the page.
  const arrives = async (label) => {
    const path = `/fresh/${++sent}`;
    const t = http({ route: "/fresh/{n}", path, secondsAgo: 1 - sent / 10 });
    t.spans.push({ id: "m1", parent_id: null, kind: "mail", name: "send_mail", start: t.start + 100, duration: 3000,
                   attrs: { "mail.subject": `Fresh mail ${path}`, "mail.to": ["ada@example.com"], "mail.sent": true } });
    await agent.send([t]);
    await page.evaluate(() => document.querySelector(".refresh-now").click());
    await page.waitForFunction(([l, p]) => document.querySelector(`main table[aria-label="${l}"] > tbody > tr[data-row]`)?.textContent
      .includes(p), [label, path]);
    await afterFrames();
  };
  // The row element under test is marked: a row drawn anew in its place is not it.
  const marked = () => page.evaluate(() => {
    const all = [...document.querySelectorAll("main [data-row]")];
    const row = all.find((r) => r.__marked);
    return { at: all.indexOf(row), focused: all.indexOf(document.activeElement?.closest("[data-row]")),
             top: row?.isConnected ? Math.round(row.getBoundingClientRect().top) : null };
  });
  try {
    for (const [fragment, label] of [["#/logs", "Logs"], ["#/mails", "Emails"], ["#/endpoints?view=calls", "All requests"]]) {
      await open(fragment);
      await rows(label).nth(60).waitFor();
      for (let i = 0; i < 6; i++) await page.keyboard.press("j");
      await page.evaluate(() => { document.activeElement.closest("[data-row]").__marked = true; });
      const before = await marked();
      assert.deepEqual([before.at, before.focused], [5, 5], label);
      await arrives(label);
      const after = await marked();
      assert.equal(after.at, 6, `${label}: the sixth row is still in the page, one row lower in the list`);
      assert.equal(after.focused, 6, `${label}: and keeps the focus`);
      assert.ok(Math.abs(after.top - before.top) <= 2, `${label}: it stays at ${before.top} px on screen, now at ${after.top}`);
      await page.keyboard.press("j");
      assert.equal((await marked()).focused, 7, `${label}: j goes on from it`);
    }

    await open("#/logs");
    await rows("Logs").nth(60).waitFor();
    await page.mouse.wheel(0, 1);
    await page.evaluate(() => window.scrollTo(0, 1200));
    await page.waitForFunction(() => Math.abs(window.scrollY - 1200) <= 2);
    await page.evaluate(() => {
      [...document.querySelectorAll("main [data-row]")].find((r) => r.getBoundingClientRect().top >= 100).__marked = true;
    });
    const seen = await marked();
    await arrives("Logs");
    const now = await marked();
    assert.equal(now.at, seen.at + 1, "the row under the eye is still in the page, one row lower");
    assert.ok(Math.abs(now.top - seen.top) <= 2, `it stays at ${seen.top} px, now at ${now.top}`);
  } finally {
    await page.evaluate(() => localStorage.removeItem("quillbrook:refresh"));
  }
});

// Coming back from a trace puts the list where it was: four round trips on each list, each from
// another position, the position checked again once the list has settled.
test("list → trace → Back keeps the list's scroll position, every time", async () => {
  await page.setViewportSize({ width: 1440, height: 600 });
  try {
    for (const fragment of ["#/endpoints?view=calls", "#/mails", "#/traces", "#/logs"]) {
      await open(fragment);
      await page.locator('main a[href^="#/t/"]').nth(60).waitFor();
      for (let round = 1; round <= 4; round++) {
        const y = 400 + round * 350;
        // Once the page's height has held for a while: a read that a loaded machine answers late
        // (a card above the list) would otherwise come in after the scroll, and the browser, keeping
        // the rows in sight where they were, moves the scroll position by its height.
        await page.waitForFunction(() => {
          const h = document.documentElement.scrollHeight;
          if (window.__height !== h) {
            window.__height = h;
            window.__heldSince = performance.now();
            return false;
          }
          return performance.now() - window.__heldSince >= 400;
        }, null, { polling: 100, timeout: 10000 });
        // Scrolled as a user does: a wheel move, had by the page before the scroll, ends the restore
        // of the last round trip, which a loaded agent's slow reads may keep going for seconds and
        // which a bare scrollTo does not end.
        await wheelSeen(page);
        await page.evaluate((to) => window.scrollTo(0, to), y);
        await page.waitForFunction((to) => Math.abs(window.scrollY - to) <= 2, y);
        await page.waitForTimeout(100);
        // A link to a trace in sight, clicked as a user would.
        const index = await page.evaluate(() => [...document.querySelectorAll('main a[href^="#/t/"]')].findIndex((a) => {
          const r = a.getBoundingClientRect();
          return r.top > 80 && r.bottom < window.innerHeight - 20 && r.width > 0;
        }));
        assert.ok(index >= 0, `${fragment}: a trace link in sight`);
        // Where the list was when it was left.
        await page.evaluate(() => window.addEventListener("click", () => { window.__left = window.scrollY; }, { once: true, capture: true }));
        await page.locator('main a[href^="#/t/"]').nth(index).click();
        await page.waitForFunction(() => location.hash.startsWith("#/t/"));
        await page.locator("main .page").waitFor();
        await page.waitForTimeout(150 * round);
        const left = await page.evaluate(() => window.__left);
        assert.ok(Math.abs(left - y) < 40, `${fragment}: left at ${left}`);
        await page.goBack();
        await page.waitForFunction(() => !location.hash.startsWith("#/t/"));
        await page.waitForFunction((to) => Math.abs(window.scrollY - to) <= 8, left, { timeout: 3000 }).catch(() => undefined);
        await page.waitForTimeout(600);
        // The browser may shift it by a few pixels to keep the rows in place while the part above
        // them loads; a lost position is off by hundreds.
        const back = await page.evaluate(() => window.scrollY);
        assert.ok(Math.abs(back - left) <= 8, `${fragment}, round trip ${round}: left at ${left}, back at ${back}`);
      }
    }
  } finally {
    await page.setViewportSize({ width: 1440, height: 900 });
  }
});

test("every API request asks for JSON and sends no empty parameter; no page error", () => {
  assert.ok(apiRequests.length > 50);
  for (const r of apiRequests) {
    assert.equal(r.headers.accept, "application/json", r.url);
    for (const [name, value] of new URL(r.url).searchParams) assert.notEqual(value, "", `${name} in ${r.url}`);
  }
  assert.deepEqual(pageErrors, []);
});
