// The console in Debian's Chromium (headless, a fresh profile) against the real agent with its
// console on a loopback port and a store fed over the SDK protocol.
//   QB_AGENT          the agent to run (required)
//   QB_SCREENSHOTS    where the screenshots go (default: build/screenshots beside this folder)
import assert from "node:assert/strict";
import { test } from "node:test";
import { sessionForFile, shotsDir, startAgent } from "./browser_session.mjs";
import { firstRenders } from "./first_render.mjs";
import { manyRequests, mixedTraces, task } from "./fixtures.mjs";

const agent = await startAgent(async (a) => {
  const page0 = await fetch(`${a.url}/`).then((r) => r.text());
  return page0.includes('id="root"') && (await a.api("counts")).status === 200 && (await a.api("endpoints")).status === 200;
}, "serves no console UI or lacks its API routes");
const shots = shotsDir;

const GROUPED = [
  ["endpoints", "HTTP", "HTTP endpoints", "Traffic, latency and errors per URL pattern.",
    ["Endpoint", "Calls", "p50", "p95", "Queries / call", "With issues", "Errors", "Last"]],
  ["graphql", "GraphQL", "GraphQL operations", "Operations by name: traffic, latency, errors and queries per call.",
    ["Type", "Operation name", "Calls", "Errors", "p95", "p50", "Queries / call", "Last"]],
  ["tasks", "Tasks", "Tasks", "Task runs (Celery, Dramatiq, RQ, Django Tasks): volume, failures, retries and time waiting in the queue.",
    ["Task", "System", "Runs", "Failed", "Retried", "p95", "Queue wait p95", "Queues", "Last"]],
  ["websockets", "WebSockets", "WebSocket consumers", "Channels consumers: connections, messages, errors and handler time.",
    ["Consumer", "Connections", "Received", "From layer", "Errors", "Handler p95", "Paths", "Last"]],
  ["jobs", "Jobs", "Jobs", "Management commands and quillbrook.trace() blocks: scripts, cron jobs, consumers.",
    ["Job", "Source", "Runs", "Failed", "p95", "Queries / run", "Last"]],
  ["rpc", "RPC", "RPC", "Calls the app served over gRPC and other RPC systems, by method.",
    ["Method", "System", "Calls", "Failed", "p95", "Queries / call", "Last"]],
];

let context;
let page;
let apiRequests;
let pageErrors;
let shoot;
sessionForFile(agent, shots, {}, (s) => ({ context, page, apiRequests, pageErrors, shoot } = s));

const open = async (fragment) => {
  await page.goto(`${agent.url}/${fragment}`);
  await page.waitForSelector("main .page");
};
const refresh = () => page.getByRole("button", { name: /^Refresh now|^Couldn't refresh/ }).click();
const navLabels = () => page.locator("nav .nav-group").first().locator(".nav-label").allTextContents();

test("an empty store: \"#/\" becomes the endpoints section, with HTTP alone among the entry points", async () => {
  await open("#/");
  await page.waitForFunction(() => location.hash === "#/endpoints");
  await page.getByRole("heading", { name: "HTTP endpoints", level: 1 }).waitFor();
  await page.getByText("No HTTP traffic yet").waitFor();
  await page.getByText("Requests show up here as your app handles them.").waitFor();
  assert.deepEqual(await navLabels(), ["HTTP"]);
});

test("sidebar entries appear once their counts are above 0", async () => {
  await agent.send([task()]);
  await refresh();
  await page.locator("nav .nav-label", { hasText: "Tasks" }).waitFor();
  assert.deepEqual(await navLabels(), ["HTTP", "Tasks"]);
  await agent.send(mixedTraces());
  await refresh();
  await page.locator("nav .nav-label", { hasText: "RPC" }).waitFor();
  assert.deepEqual(await navLabels(), ["HTTP", "GraphQL", "Tasks", "WebSockets", "Jobs", "RPC"]);
  await page.locator("nav .nav-badge").first().waitFor();
});

test("each grouped section shows its title, description, columns and empty text", async () => {
  for (const [id, label, title, description, columns] of GROUPED) {
    await open(`#/${id}`);
    await page.getByRole("heading", { name: title, level: 1 }).waitFor();
    assert.equal(await page.locator(".page-head p").first().textContent(), description);
    await page.locator("main table tbody tr").first().waitFor();
    const headers = await page.locator("main table[aria-label=Groups] th").allTextContents();
    assert.deepEqual(headers, columns, id);
    assert.equal(await page.locator("nav .nav-link.current .nav-label").textContent(), label);
    await shoot(`section-${id}`);
    await open(`#/${id}?q=${encodeURIComponent("since:2001-01-01 until:2001-01-02")}`);
    await page.getByText("Nothing matches").waitFor();
    await page.getByText("Try a broader search.").waitFor();
  }
});

test("a group page opens from a row of its section", async () => {
  await open("#/endpoints");
  const row = page.locator("main table[aria-label=Groups] tbody tr", { hasText: "/books" }).first();
  await row.locator("td").nth(3).click();
  await page.waitForFunction(() => location.hash.startsWith("#/group/endpoints/GET%20%2Fbooks"));
  await page.getByRole("link", { name: "View all 6 calls" }).waitFor();
  await page.getByRole("heading", { name: "Slowest calls" }).waitFor();
  assert.equal(await page.locator("table[aria-label='Recent calls'] tbody tr").count(), 6);
  await page.getByText(/Issues · in 6 of 6 calls/).waitFor();
  await shoot("group-endpoint");
  await open(`#/group/tasks/${encodeURIComponent("app.tasks.send_welcome_mail")}`);
  await page.getByRole("link", { name: /View all 5 calls/ }).waitFor();
  await open(`#/group/jobs/nothing_here`);
  await page.getByText("No calls of nothing_here").waitFor();
  await page.getByRole("link", { name: "All Jobs" }).waitFor();
});

test("the search box: chips, Backspace, suggestions from /api/values and search errors", async () => {
  await open("#/endpoints?view=calls");
  const box = page.locator("[data-search-box]");
  await box.click();
  await box.pressSequentially("status>=500 ");
  await page.locator(".chip", { hasText: "status" }).waitFor();
  assert.equal(await box.inputValue(), "");
  await page.waitForFunction(() => decodeURIComponent(location.hash).includes("q=status>=500"));
  await box.press("Backspace");
  await page.locator(".chip").waitFor({ state: "detached" });

  await box.pressSequentially("route:/bo");
  const suggestion = page.locator(".suggestions li", { hasText: "route:/books" });
  await suggestion.waitFor();
  await box.press("ArrowDown");
  await box.press("Enter");
  await page.locator(".chip", { hasText: "/books" }).waitFor();

  await page.locator(".clear-query").click();
  await box.pressSequentially("duration>soon ");
  const error = page.locator(".search .search-error");
  await error.waitFor();
  assert.match(await error.textContent(), /duration/);
});

test("choosing an app puts service: in front of every search; All apps takes it away", async () => {
  await open("#/endpoints");
  const scope = page.getByLabel("Show");
  await scope.waitFor();
  assert.deepEqual(await scope.locator("option").allTextContents(), ["All apps", "billing", "shop"]);
  const scoped = page.waitForRequest((r) => r.url().includes("/api/endpoints?") && new URL(r.url()).searchParams.get("q")?.startsWith("service:billing"));
  await scope.selectOption("billing");
  await scoped;
  // The old list stays until the new one arrives: wait for billing's one endpoint alone.
  await page.waitForFunction(() => {
    const rows = document.querySelectorAll("main table[aria-label=Groups] tbody tr");
    return rows.length === 1 && rows[0].textContent.includes("/invoices/{id}");
  });
  const named = page.waitForRequest((r) => r.url().includes("/api/endpoints?") && new URL(r.url()).searchParams.get("q") === "service:shop");
  await open(`#/endpoints?q=${encodeURIComponent("service:shop")}`);
  await named;
  const all = page.waitForRequest((r) => r.url().includes("/api/counts") && !new URL(r.url()).searchParams.has("service"));
  await page.getByLabel("Show").selectOption("");
  await all;
});

test("the theme cycles Auto, Light, Dark and a reload keeps the stored keys", async () => {
  await open("#/tasks");
  await page.getByRole("button", { name: "Theme: Auto · click for Light" }).click();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "light");
  await page.getByRole("button", { name: "Theme: Light · click for Dark" }).click();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
  await page.getByRole("button", { name: "Collapse the sidebar" }).click();
  await page.getByRole("button", { name: "Overview" }).click();
  await page.reload();
  await page.waitForSelector("main .page");
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
  assert.deepEqual(await page.evaluate(() => [localStorage.getItem("quillbrook:theme"), localStorage.getItem("quillbrook:sidebar-collapsed"),
                                              localStorage.getItem("quillbrook:overview")]), ["dark", "1", "closed"]);
  await page.getByRole("button", { name: "Expand the sidebar" }).waitFor();
  await page.getByRole("button", { name: "Theme: Dark · click for Auto" }).click();
  await page.getByRole("button", { name: "Expand the sidebar" }).click();
  await page.getByRole("button", { name: "Overview" }).click();
  assert.equal(await page.evaluate(() => localStorage.getItem("quillbrook:theme")), null);
  await page.evaluate(() => { localStorage.setItem("quillbrook:refresh", "7"); localStorage.setItem("quillbrook:sidebar-width", "5000"); });
  await page.reload();
  assert.equal(await page.getByLabel("Auto-refresh").inputValue(), "5000");
  assert.equal(await page.locator("#sidebar").evaluate((e) => Math.round(e.getBoundingClientRect().width)), 296);
});

test("markup in names shows as text and long values do not widen the page", async () => {
  await page.evaluate(() => localStorage.removeItem("quillbrook:service"));
  await open("#/endpoints");
  await page.locator("main table tbody tr", { hasText: "/<img src=x onerror=window.__xss=1>" }).waitFor();
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.equal(await page.locator("main img").count(), 0);
  for (const width of [1440, 980]) {
    await page.setViewportSize({ width, height: 800 });
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), `no sideways scroll at ${width}`);
  }
  await page.setViewportSize({ width: 1440, height: 900 });
  await open("#/t/01J9ZX3K7M2Q8R4T6V0W1Y5AIL");
  await page.waitForFunction(() => location.hash === "#/endpoints");
  await open("#/endpoints?q=%E0%A4%A");
  await page.waitForFunction(() => location.hash === "#/endpoints");
});

test("failures: a 500 names its path and status; a stopped agent is reported until it answers again", async () => {
  await page.route("**/api/endpoints?*", (r) => r.fulfill({ status: 500, contentType: "application/json", body: '{"error":"boom"}' }));
  await page.route("**/api/endpoints", (r) => r.fulfill({ status: 500, contentType: "application/json", body: '{"error":"boom"}' }));
  await open("#/endpoints");
  await page.getByText("Couldn't refresh: quillbrook API endpoints: HTTP 500 · click to retry").waitFor();
  await page.unrouteAll();
  await refresh();
  await page.getByText("Couldn't refresh").waitFor({ state: "detached" });

  const port = agent.port;
  await agent.stop();
  await refresh();
  await page.getByText("Couldn't refresh: the agent isn't answering · click to retry").waitFor();
  await shoot("agent-stopped");
  agent.port = port;
  await agent.start();
  await refresh();
  await page.getByText("Couldn't refresh").waitFor({ state: "detached" });
});

test("Delete stays disabled until \"Delete permanently\" is ticked, then the store is empty", async () => {
  await open("#/endpoints");
  await page.getByRole("button", { name: "Delete all data" }).click();
  const dialog = page.getByRole("dialog", { name: "Delete all data" });
  await dialog.getByText(/^Deletes \d+ stored traces with their logs, queries, emails and issues from \.quillbrook\/\.$/).waitFor();
  const remove = dialog.getByRole("button", { name: "Delete", exact: true });
  assert.equal(await remove.isDisabled(), true);
  await dialog.getByLabel(/Delete permanently/).check();
  assert.equal(await remove.isDisabled(), false);
  await remove.click();
  await page.getByText("No HTTP traffic yet").waitFor();
  assert.equal(await agent.count(), 0);
  assert.deepEqual(await navLabels(), ["HTTP"]);
});

test("every API request asks for JSON and sends no empty parameter", () => {
  assert.ok(apiRequests.length > 50);
  for (const r of apiRequests) {
    assert.equal(r.headers.accept, "application/json", r.url);
    for (const [name, value] of new URL(r.url).searchParams) assert.notEqual(value, "", `${name} in ${r.url}`);
  }
  assert.ok(apiRequests.some((r) => r.method === "DELETE" && r.url.endsWith("/api/store")));
  assert.deepEqual(pageErrors, []);
});

test("first render of the endpoints section at 2,000 stored traces (printed, not asserted)", async () => {
  await agent.send(manyRequests(2000), { perFrame: 500 });
  const times = await firstRenders(context, agent.url);
  console.log(`first render of #/endpoints at 2,000 traces: ${times.join(", ")} ms`);
  await open("#/endpoints");
  await page.locator("main table[aria-label=Groups] tbody tr").first().waitFor();
  await shoot("section-endpoints-2000");
});
