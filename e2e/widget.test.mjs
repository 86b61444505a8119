// The in-page widget in Debian's Chromium: a small application on a second loopback origin loads
// widget.min.js from the real agent's console, answers with Server-Timing, Quillbrook-Id and
// Quillbrook-Name, and makes requests with fetch and with htmx (plain and boosted).
//   QB_AGENT   the agent to run (required)
//   QB_SCREENSHOTS    where the screenshots go (default: build/screenshots beside this folder)
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { traceId } from "./agent.mjs";
import { browserSession, shotsDir, startAgent } from "./browser_session.mjs";
import { nPlusOne, plainRequest } from "./trace_fixtures.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const agent = await startAgent(async (a) => {
  const widget = await fetch(`${a.url}/widget.min.js`).then((r) => r.text());
  return widget.includes("quillbrook-widget") && (await a.api("counts")).status === 200;
}, "serves no widget or lacks the trace routes");
const shots = shotsDir;

// The application: /page2 and the /api/ requests are answered as the next item of a queue the test
// fills says.
const htmx = readFileSync(join(here, "node_modules", "htmx.org", "dist", "htmx.min.js"));
const queue = [];
const pageIds = new Map(); // page path -> trace id
function timing(res, spec) {
  if (spec.timing !== undefined) {
    if (spec.timing !== null) res.setHeader("Server-Timing", spec.timing);
  } else {
    res.setHeader("Server-Timing", `db;dur=${spec.db ?? 3.2};desc=${spec.queries ?? 2}, total;dur=${spec.total ?? 45}, quillbrook-issues;desc=${spec.issues ?? 0}`);
  }
  if (spec.id) res.setHeader("Quillbrook-Id", spec.id);
  if (spec.name) res.setHeader("Quillbrook-Name", encodeURIComponent(spec.name));
}
const pageHtml = (path, id, api) => `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Shop ${path}</title>
<script src="/htmx.min.js"></script></head><body>
<h1>Orders ${path}</h1>
<button id="plain" hx-get="/api/items" hx-target="#out" aria-label="Load the items">Load</button>
<a id="boosted" href="/page2" hx-boost="true">Next page</a>
<div id="out">nothing yet</div>
${[1, 2].map(() => `<script src="${agent.url}/widget.min.js" data-quillbrook-api="${api}" data-quillbrook-name="GET ${path}"
  data-quillbrook-method="GET" data-quillbrook-status="200" data-quillbrook-id="${id}" data-quillbrook-total="12"
  data-quillbrook-db="3" data-quillbrook-queries="2" data-quillbrook-issues="0" data-quillbrook-runtime="Python 3.12.4 · django 5.1"></script>`).join("\n")}
</body></html>`;

const app = createServer((req, res) => {
  const url = new URL(req.url, "http://localhost");
  if (url.pathname === "/htmx.min.js") {
    res.setHeader("Content-Type", "text/javascript");
    return res.end(htmx);
  }
  if (url.pathname === "/page" || url.pathname === "/page2") {
    const spec = url.pathname === "/page2" ? (queue.shift() ?? {}) : { id: pageIds.get("/page") };
    timing(res, { ...spec, name: spec.name ?? `GET ${url.pathname}` });
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    // ?api= points the widget at another console address.
    return res.end(pageHtml(url.pathname, spec.id ?? pageIds.get("/page"), url.searchParams.get("api") ?? `${agent.url}/`));
  }
  if (url.pathname === "/api/echo") {
    res.setHeader("Server-Timing", "db;dur=1;desc=1");
    res.setHeader("X-App", "kept");
    return res.end("the app's own body");
  }
  // The browser fetches the icon by itself after a load and after a boosted navigation, at a moment
  // of its choosing: taking from the queue, it would leave the page's next request an answer
  // without a trace id, which the widget rightly keeps out of the tab's list.
  if (!url.pathname.startsWith("/api/")) {
    res.statusCode = 404;
    return res.end();
  }
  const spec = queue.shift() ?? {};
  timing(res, spec);
  res.statusCode = spec.status ?? 200;
  res.setHeader("Content-Type", "text/html");
  res.end(`<p>answer of ${url.pathname}</p>`);
});
await new Promise((resolve) => app.listen(0, "localhost", resolve));
const appUrl = `http://localhost:${app.address().port}`;

let browser;
let page;
const cardTrace = nPlusOne({ secondsAgo: 20 });

before(async () => {
  const first = nPlusOne({ secondsAgo: 30 });
  pageIds.set("/page", first.id);
  pageIds.set("card", cardTrace.id);
  await agent.send([first, cardTrace]);
  browser = await browserSession(agent, shots);
  page = browser.page;
});

after(async () => {
  await browser?.close();
  await agent.dispose();
  await new Promise((resolve) => app.close(resolve));
});

const badge = () => page.locator("quillbrook-widget .badge");
const label = () => badge().getAttribute("aria-label");
const openApp = async (path = "/page") => {
  await page.goto(`${appUrl}${path}`);
  await badge().waitFor();
};
// A request from the page with fetch, answered as `spec` says.
const fetchFromPage = (spec, path = "/api/orders") => {
  queue.push(spec);
  return page.evaluate((p) => fetch(p).then((r) => r.status), path);
};
const waitLabel = (pattern) => page.waitForFunction((p) => new RegExp(p).test(document.querySelector("quillbrook-widget")
  ?.shadowRoot?.querySelector(".badge")?.getAttribute("aria-label") ?? ""), pattern.source);

const shoot = (name) => browser.shoot(name, { narrow: false, full: false });

test("the script loaded twice shows one badge, from the page request of its data attributes", async () => {
  await openApp();
  assert.equal(await page.locator("quillbrook-widget").count(), 1);
  assert.equal(await badge().count(), 1);
  assert.equal(await page.evaluate(() => document.querySelector("quillbrook-widget").shadowRoot.mode), "open");
  assert.equal(await label(), "quillbrook: GET /page, 200, 12 ms, 2 queries, no issues. Served by Python 3.12.4 · django 5.1");
  await shoot("widget-badge");
});

test("the outline shows the page's verdict: issues, then a failed request", async () => {
  await openApp();
  assert.equal(await badge().getAttribute("class"), "badge ");
  await fetchFromPage({ id: traceId(), name: "GET /api/orders", issues: 2 });
  await waitLabel(/GET \/api\/orders, 200, 45 ms, 2 queries, 2 issues\. 2 requests on this page/);
  assert.equal(await badge().getAttribute("class"), "badge warning");
  assert.equal(await fetchFromPage({ id: traceId(), name: "POST /api/pay", status: 502, total: 1500 }), 502);
  await waitLabel(/POST \/api\/pay, 502, 1\.50 s, 2 queries, no issues\. 3 requests on this page, 1 failed/);
  assert.equal(await badge().getAttribute("class"), "badge error");
  await shoot("widget-badge-error");
});

test("malformed Server-Timing and responses without the db metric are ignored", async () => {
  await openApp();
  for (const t of ["total;dur=5", "%%%;;=,,", "", null]) await fetchFromPage({ timing: t });
  await fetchFromPage({ timing: 'db;dur="x;desc' });
  // Only the response with a db metric counts, its malformed duration left out.
  await waitLabel(/2 requests on this page/);
  assert.match(await label(), /^quillbrook: GET \/api\/orders, 200\. 2 requests on this page\./);
});

// A plain htmx request for a trace the agent does not hold yet, so that its issues are pending.
const requestWithPendingIssues = async () => {
  const late = nPlusOne({ secondsAgo: 1 });
  queue.push({ id: late.id, name: "GET /api/items", issues: "pending" });
  await page.locator("#plain").click();
  await waitLabel(/GET \/api\/items, 200, 45 ms, 2 queries, issues pending/);
  return late;
};
// A boosted navigation to /page2, whose trace the agent holds.
const boostToPage2 = async () => {
  const page2 = plainRequest({ secondsAgo: 2 });
  await agent.send([page2]);
  queue.push({ id: page2.id, name: "GET /page2" });
  await page.locator("#boosted").click();
  await page.waitForFunction(() => location.pathname === "/page2");
  await waitLabel(/^quillbrook: GET \/page2, 200/);
  return page2;
};
const readTab = async () => JSON.parse(await page.evaluate(() => sessionStorage.getItem("quillbrook:tab")));

test("pending issues are asked for again until the trace is stored", async () => {
  await openApp();
  const late = await requestWithPendingIssues();
  await new Promise((r) => setTimeout(r, 800));
  await agent.send([late], { wait: false });
  await waitLabel(/GET \/api\/items, 200, 45 ms, 2 queries, [1-9]\d* issues?\./);
  assert.equal(await badge().getAttribute("class"), "badge warning");
});

test("a boosted navigation starts a new page list; a plain htmx request joins it", async () => {
  await openApp();
  await fetchFromPage({ id: traceId(), name: "GET /api/orders" });
  await fetchFromPage({ id: traceId(), name: "GET /api/orders" });
  await waitLabel(/3 requests on this page/);
  const page2 = await boostToPage2();
  await waitLabel(/^quillbrook: GET \/page2, 200, 45 ms, 2 queries, no issues\. Served by/);
  assert.equal(await page.locator("quillbrook-widget").count(), 1, "the badge is put back after the swap");
  const item = traceId();
  queue.push({ id: item, name: "GET /api/items" });
  await page.locator("#plain").click();
  await waitLabel(/^quillbrook: GET \/api\/items, .* 2 requests on this page/);
  const tab = await readTab();
  assert.deepEqual(tab.slice(-2).map((e) => [e.id, e.parent]), [[page2.id, null], [item, page2.id]]);
  const trigger = tab[tab.length - 1].summary;
  assert.equal(trigger.trigger, "Load the items");
  assert.equal(trigger.target, "#out");
});

test("issues that come after a boosted navigation leave the request in its page's list, where it was", async () => {
  await openApp();
  const late = await requestWithPendingIssues();
  const page2 = await boostToPage2();
  await agent.send([late], { wait: false });
  await page.waitForFunction((i) => {
    const entry = JSON.parse(sessionStorage.getItem("quillbrook:tab") ?? "[]").find((e) => e.id === i);
    return typeof entry?.summary?.issues === "number";
  }, late.id, { timeout: 15000 });
  const tab = await readTab();
  assert.deepEqual(tab.slice(-3).map((e) => [e.id, e.parent]), [[pageIds.get("/page"), null], [late.id, pageIds.get("/page")], [page2.id, null]]);
  assert.ok(tab.find((e) => e.id === late.id).summary.issues > 0);
});

test("the hover card: the latest request at a glance, where its time went, what to fix first", async () => {
  await page.evaluate(() => sessionStorage.clear());
  await openApp();
  const withIssues = pageIds.get("card");
  await fetchFromPage({ id: traceId(), name: "GET /api/other" });
  await fetchFromPage({ id: withIssues, name: "GET /api/orders/{id}", issues: 1 });
  await waitLabel(/3 requests on this page/);
  await badge().hover();
  const card = page.locator("quillbrook-widget .card");
  await card.getByText("This request at a glance").waitFor();
  await card.getByText(/^Most time: /).waitFor();
  await card.getByText("Fix first").waitFor();
  await card.getByText("Other requests on this page · 2").waitFor();
  await shoot("widget-card");
  await page.mouse.move(10, 10);
  await card.waitFor({ state: "detached" });
});

test("the panel opens at the latest trace, docks right and bottom, keeps its state, and closes with Escape", async () => {
  await page.evaluate(() => sessionStorage.clear());
  await openApp();
  const latest = pageIds.get("/page");
  await badge().click();
  const iframe = page.locator("quillbrook-widget iframe");
  await iframe.waitFor();
  assert.equal(await iframe.getAttribute("src"), `${agent.url}/#/t/${latest}`);
  const frame = page.frameLocator("quillbrook-widget iframe");
  await frame.getByText("This page · no AJAX requests yet").or(frame.getByText(/^This tab · /)).waitFor();
  await frame.locator(".trace-name", { hasText: "/api/orders/42" }).waitFor();
  assert.equal(await page.locator("quillbrook-widget .panel").getAttribute("class"), "panel bottom");
  await shoot("widget-panel-bottom");
  await frame.getByRole("button", { name: "Dock to right" }).click();
  await page.locator("quillbrook-widget .panel.right").waitFor();
  assert.deepEqual(JSON.parse(await page.evaluate(() => sessionStorage.getItem("quillbrook:panel"))),
                   { open: true, dock: "right", width: 600, height: 360 });
  await frame.locator(".trace-name").waitFor();
  await shoot("widget-panel-right");
  await page.reload();
  await page.locator("quillbrook-widget .panel.right iframe").waitFor();
  await frame.getByRole("button", { name: "Dock to bottom" }).click();
  await page.locator("quillbrook-widget .panel.bottom").waitFor();
  await page.locator("h1").click();
  await page.keyboard.press("Escape");
  await page.locator("quillbrook-widget .panel").waitFor({ state: "detached" });
  assert.equal(JSON.parse(await page.evaluate(() => sessionStorage.getItem("quillbrook:panel"))).open, false);
});

test("a message from another window changes nothing", async () => {
  await openApp();
  await badge().click();
  await page.frameLocator("quillbrook-widget iframe").locator(".panel-head").waitFor();
  await page.evaluate(() => {
    window.postMessage({ type: "quillbrook:close" }, "*");
    window.postMessage({ type: "quillbrook:dock", dock: "right" }, "*");
    const other = document.createElement("iframe");
    other.srcdoc = `<script>parent.postMessage({ type: "quillbrook:clear", all: true }, "*");
      parent.postMessage({ type: "quillbrook:close" }, "*");</script>`;
    document.body.append(other);
  });
  await page.waitForTimeout(500);
  assert.equal(await page.locator("quillbrook-widget .panel.bottom").count(), 1);
  assert.ok((await readTab()).length > 0);
});

test("with the console unreachable the card has no breakdown, issues stay pending, and the app's requests pass unchanged", async () => {
  // The script served by the agent, pointed at a console address where nothing listens.
  const closed = createServer();
  await new Promise((resolve) => closed.listen(0, "127.0.0.1", resolve));
  const deadPort = closed.address().port;
  await new Promise((resolve) => closed.close(resolve));
  await openApp(`/page?api=${encodeURIComponent(`http://127.0.0.1:${deadPort}/`)}`);
  const pending = traceId();
  await fetchFromPage({ id: pending, name: "GET /api/orders", issues: "pending" });
  await waitLabel(/issues pending/);
  await badge().hover();
  const card = page.locator("quillbrook-widget .card");
  await card.getByText("This request at a glance").waitFor();
  await page.waitForTimeout(3000); // past the first retries
  assert.equal(await card.getByText(/^Most time: /).count(), 0);
  assert.match(await label(), /GET \/api\/orders, 200, 45 ms, 2 queries, issues pending/);
  await page.mouse.move(10, 10);
  // The application's own requests, answers and errors reach it as they would without the widget.
  assert.equal(await page.evaluate(() => fetch("/api/echo").then(async (r) => `${r.status} ${r.headers.get("X-App")} ${await r.text()}`)),
               "200 kept the app's own body");
  assert.equal(await page.evaluate(() => new Promise((resolve) => {
    const x = new XMLHttpRequest();
    x.open("GET", "/api/echo");
    x.onload = () => resolve(`${x.status} ${x.responseText}`);
    x.send();
  })), "200 the app's own body");
  assert.equal(await page.evaluate((port) => fetch(`http://127.0.0.1:${port}/`).then(() => "resolved", (e) => e.name), deadPort), "TypeError");
  const stored = await readTab();
  assert.equal(stored.find((e) => e.id === pending).summary.issues, "pending");
  assert.deepEqual(browser.pageErrors, []);
});
