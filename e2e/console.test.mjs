// The console in Debian's Chromium (headless, a fresh profile) against the real agent with its
// console on a loopback port and a store fed over the SDK protocol.
//   QB_AGENT          the agent to run (required)
//   QB_SCREENSHOTS    where the screenshots go (default: build/screenshots beside this folder)
import assert from "node:assert/strict";
import { test } from "node:test";
import { sessionForFile, shotsDir, startAgent } from "./browser_session.mjs";
import { firstRenders } from "./first_render.mjs";
import { http, manyRequests, mixedTraces, task } from "./fixtures.mjs";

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
// Runs `steps` with no animation frame in the page, as on a machine whose round trips beat the
// next frame: what a key does must not wait for one.
const withoutFrames = async (steps) => {
  await page.evaluate(() => { window.__raf = window.requestAnimationFrame; window.requestAnimationFrame = () => 0; });
  try {
    await steps();
  } finally {
    await page.evaluate(() => { window.requestAnimationFrame = window.__raf; });
  }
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
  // Nothing of a section with traffic: no cards, charts, search box, filters or tabs.
  await page.waitForTimeout(300);
  for (const part of [".card", "figure", "svg[role=img]", "[data-search-box]", ".filters", "[role=tablist]", ".overview"]) {
    assert.equal(await page.locator(`main ${part}`).count(), 0, part);
  }
  assert.deepEqual(await page.locator("main .page > *").evaluateAll((els) => els.map((e) => e.className)), ["page-head", "empty"]);
  await shoot("section-endpoints-empty");
  // A search on the empty store keeps the box, to change it.
  await open(`#/endpoints?q=${encodeURIComponent("route:/nothing")}`);
  await page.getByText("Nothing matches").waitFor();
  await page.locator("main [data-search-box]").waitFor();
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

test("averages read like the tables' counts", async () => {
  await agent.send([http({ route: "/bulk", queries: 1700, secondsAgo: 55 })]);
  await open(`#/endpoints?q=${encodeURIComponent("route:/bulk")}`);
  const avg = (scope) => page.locator(`${scope} .card`, { hasText: "Avg queries" }).locator(".card-value");
  await page.locator("main table[aria-label=Groups] tbody tr", { hasText: "/bulk" }).waitFor();
  await avg(".overview").filter({ hasText: /\d/ }).waitFor();
  assert.equal(await avg(".overview").textContent(), "1,700");
  const column = (await page.locator("main table[aria-label=Groups] th").allTextContents()).indexOf("Queries / call");
  assert.equal(await page.locator("main table[aria-label=Groups] tbody tr", { hasText: "/bulk" }).locator("td").nth(column).textContent(), "1,700");
  await open(`#/group/endpoints/${encodeURIComponent("GET /bulk")}`);
  await avg("main").waitFor();
  assert.equal(await avg("main").textContent(), "1,700");
});

test("the overview's range across days names both days", async () => {
  await agent.send([http({ route: "/days", secondsAgo: 2 * 86400 }), http({ route: "/days", secondsAgo: 30 })]);
  await open(`#/endpoints?q=${encodeURIComponent("route:/days")}`);
  const range = page.locator(".overview .overview-range");
  await range.waitFor();
  const [from, to] = (await range.textContent()).split(" – ");
  const day = /^[A-Z][a-z]{2} \d{1,2}, \d/;
  assert.match(from, day);
  assert.match(to, day);
  assert.notEqual(from.split(",")[0], to.split(",")[0]);
});

test("at 980 px a group page: a card's time is whole, wrapped rather than cut; a long error title stays in its column", async () => {
  await page.setViewportSize({ width: 980, height: 800 });
  try {
    await open(`#/group/endpoints/${encodeURIComponent("GET /books")}`);
    await page.locator("main .card-sub", { hasText: "since" }).waitFor();
    const cut = await page.locator("main .card-sub").evaluateAll((subs) => subs.filter((e) => e.scrollWidth > e.clientWidth + 1 ||
      e.getBoundingClientRect().right > e.closest(".card").getBoundingClientRect().right).map((e) => e.textContent));
    assert.deepEqual(cut, []);

    // A failing task whose error title is longer than its column: the title is cut inside the
    // column, and the number of calls stands beside it on one line, inside the column too.
    const failing = task({ name: "app.tasks.sync_stock", state: "FAILURE", secondsAgo: 20 });
    failing.errors = [{ time: failing.start + 50, type: "IntegrityError",
                        message: 'duplicate key value violates unique constraint "stock_item_warehouse_sku_key"',
                        handled: false, frames: [], chain: [], span_id: null }];
    await agent.send([failing]);
    await open(`#/group/tasks/${encodeURIComponent("app.tasks.sync_stock")}`);
    const item = page.locator("main .group-issues li").first();
    await item.waitFor();
    const title = await item.locator("a").textContent();
    assert.ok(title.length >= 67, title);
    const out = await page.locator("main .group-issues li").evaluateAll((items) => items.flatMap((li) => {
      const column = li.closest(".group-issues").getBoundingClientRect();
      const link = li.querySelector("a").getBoundingClientRect();
      const calls = li.querySelector(".muted").getBoundingClientRect();
      const faults = [];
      if (link.right > column.right + 0.5 || calls.right > column.right + 0.5) faults.push(`past its column: ${li.textContent}`);
      if (calls.left < link.right - 0.5) faults.push(`the calls over the title: ${li.textContent}`);
      if (calls.height > 20) faults.push(`the calls on two lines: ${li.textContent}`);
      return faults;
    }));
    assert.deepEqual(out, []);
  } finally {
    await page.setViewportSize({ width: 1440, height: 900 });
  }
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

test("the search box sends what was typed: blanks inside quotes and in free text stay as they are", async () => {
  const sent = [];
  const onRequest = (r) => {
    const url = new URL(r.url());
    if (url.pathname === "/api/traces" && url.searchParams.has("q")) sent.push(url.searchParams.get("q"));
  };
  page.on("request", onRequest);
  try {
    for (const typed of ['name:"GET /api x"', '"reset  by   peer"', 'name:"a  b" slow   one']) {
      await open("#/traces");
      const box = page.locator("[data-search-box]");
      await box.click();
      sent.length = 0;
      const answered = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/traces" && new URL(r.url()).searchParams.get("q") === typed);
      await box.pressSequentially(`${typed} `, { delay: 20 });
      await page.waitForFunction((q) => new URLSearchParams(location.hash.split("?")[1] ?? "").get("q") === q, typed);
      await answered;
      assert.equal(sent.at(-1), typed);
      assert.ok(sent.every((q) => typed.startsWith(q)), `every search sent is what was typed so far: ${JSON.stringify(sent)}`);
    }
    await page.locator(".chip", { hasText: "a  b" }).waitFor();
    assert.equal(await page.locator("[data-search-box]").inputValue(), "slow   one ");
  } finally {
    page.off("request", onRequest);
  }
});

test("GraphQL calls view: a type button lists the requests of that type's operations and no others", async () => {
  await open("#/graphql?view=calls");
  const table = page.locator("main table[aria-label='All operations'] tbody");
  await table.locator("tr", { hasText: "GetBooks" }).waitFor();
  await table.locator("tr", { hasText: "AddBook" }).waitFor();
  const types = page.getByRole("group", { name: "Operation type" });
  await types.getByRole("button", { name: "query", exact: true }).click();
  await page.waitForFunction(() => new URLSearchParams(location.hash.split("?")[1]).get("q") === "operation:GetBooks");
  await table.locator("tr", { hasText: "AddBook" }).waitFor({ state: "detached" });
  assert.equal(await table.locator("tr", { hasText: "GetBooks" }).count(), 1);
  assert.equal(await types.getByRole("button", { name: "query", exact: true }).getAttribute("aria-pressed"), "true");
  assert.equal(await types.getByRole("button", { name: "All" }).getAttribute("aria-pressed"), "false");
  await types.getByRole("button", { name: "mutation" }).click();
  await table.locator("tr", { hasText: "AddBook" }).waitFor();
  assert.equal(await table.locator("tr", { hasText: "GetBooks" }).count(), 0);
  // The choice outlives a reload; no operation of the type: nothing matches.
  await page.reload();
  await page.locator("main table[aria-label='All operations'] tbody tr", { hasText: "AddBook" }).waitFor();
  assert.equal(await types.getByRole("button", { name: "mutation" }).getAttribute("aria-pressed"), "true");
  await types.getByRole("button", { name: "subscription" }).click();
  await page.getByText("Nothing matches").waitFor();
  await types.getByRole("button", { name: "All" }).click();
  await table.locator("tr", { hasText: "GetBooks" }).waitFor();
  await table.locator("tr", { hasText: "AddBook" }).waitFor();
  // The overview view keeps its type: filter.
  await open("#/graphql");
  await types.getByRole("button", { name: "query", exact: true }).click();
  await page.waitForFunction(() => new URLSearchParams(location.hash.split("?")[1]).get("q") === "type:query");
});

test("GraphQL overview: a type button shows the figures of that type's operations, never an error", async () => {
  await open("#/graphql");
  const types = page.getByRole("group", { name: "Operation type" });
  const slowest = page.locator(".overview-list", { hasText: "Slowest operations" });
  await slowest.locator("li", { hasText: "GetBooks" }).waitFor();
  await slowest.locator("li", { hasText: "AddBook" }).waitFor();
  for (const [type, shown, hidden] of [["mutation", "AddBook", "GetBooks"], ["query", "GetBooks", "AddBook"]]) {
    await types.getByRole("button", { name: type, exact: true }).click();
    await page.waitForFunction((t) => new URLSearchParams(location.hash.split("?")[1]).get("q") === `type:${t}`, type);
    await slowest.locator("li", { hasText: hidden }).waitFor({ state: "detached" });
    await slowest.locator("li", { hasText: shown }).waitFor();
    assert.equal(await page.locator(".overview .search-error").count(), 0, type);
    assert.equal(await page.locator(".overview .card", { hasText: "Operations" }).locator(".card-value").getAttribute("title"), "1");
  }
  await types.getByRole("button", { name: "subscription" }).click();
  await page.locator(".overview .card", { hasText: "Operations" }).locator(".card-value[title='0']").waitFor();
  assert.equal(await page.locator(".overview .search-error").count(), 0);
});

// Follows the page's API reads from now on: `settled` waits until none has been under way for a
// moment; `refused` holds the answers of 400 and more since the last look.
function apiReads() {
  let running = 0;
  let changed = Date.now();
  const refused = [];
  const api = (r) => new URL(r.url()).pathname.startsWith("/api/");
  const started = (r) => { if (api(r)) { running++; changed = Date.now(); } };
  const ended = (r) => { if (api(r)) { running--; changed = Date.now(); } };
  const answered = (r) => { if (api(r.request()) && r.status() >= 400) refused.push(`${r.status()} ${decodeURIComponent(r.url())}`); };
  const events = [["request", started], ["requestfinished", ended], ["requestfailed", ended], ["response", answered]];
  for (const [name, on] of events) page.on(name, on);
  return {
    refused,
    async settled() {
      const end = Date.now() + 10_000;
      while (running > 0 || Date.now() - changed < 100) {
        assert.ok(Date.now() < end, `${running} API reads still under way after 10 s`);
        await page.waitForTimeout(20);
      }
    },
    stop: () => { for (const [name, on] of events) page.off(name, on); },
  };
}

test("every card, button and filter of the grouped sections' overview views: no refused read, no error box", async () => {
  const reads = apiReads();
  const q = () => page.evaluate(() => new URLSearchParams(location.hash.split("?")[1] ?? "").get("q") ?? "");
  const tried = [];
  const check = async (id) => {
    await reads.settled();
    const what = `${id}: ${await q()}`;
    tried.push(what);
    assert.deepEqual(reads.refused.splice(0), [], what);
    assert.equal(await page.locator("main .search-error").count(), 0, `${what}: an error box`);
    assert.ok(await page.locator(".overview .card").count() > 0, `${what}: the overview's cards`);
    assert.equal(await page.locator("main table[aria-label=Groups], main .empty").count(), 1, `${what}: the list or its no-match page`);
  };
  const cards = async (id) => {
    for (const label of [/^Errors/, /^Slow/]) {
      await page.locator(".overview .card.clickable", { has: page.locator(".card-label", { hasText: label }) }).click();
      await check(id);
    }
  };
  // Back to the section without a search, in the same page: once no filter button shows a choice,
  // the next one starts from none (the reads of the last are cut off or checked with the next).
  const clear = async (id) => {
    await page.evaluate((h) => location.replace(h), `#/${id}`);
    await page.waitForFunction(() => !document.querySelector(".filters .filter-button.active"));
  };
  try {
    for (const id of ["endpoints", "graphql", "tasks", "websockets", "jobs", "rpc"]) {
      await open(`#/${id}`);
      await page.locator("main table[aria-label=Groups] tbody tr").first().waitFor();
      await check(id);
      // The cards: one, then both.
      await cards(id);
      if (id === "graphql") {
        for (const type of ["query", "mutation", "subscription"]) {
          await clear(id);
          await page.getByRole("group", { name: "Operation type" }).getByRole("button", { name: type, exact: true }).click();
          await check(id);
        }
      }
      // Every option of every filter button alone (of the Time button the first: the others set the same keys), then the
      // first of each together with the cards.
      const buttons = page.locator(".filters .filter-button");
      const count = await buttons.count();
      for (let b = 0; b < count; b++) {
        await clear(id);
        if ((await buttons.nth(b).getAttribute("aria-expanded")) !== "true") await buttons.nth(b).click();
        const options = await page.locator(".menu-pop .menu-item").count();
        assert.ok(options > 0, `${id}: filter ${b} offers something`);
        for (let i = 0; i < (b === 0 ? 1 : options); i++) {
          if (i > 0) await clear(id);
          if ((await buttons.nth(b).getAttribute("aria-expanded")) !== "true") await buttons.nth(b).click();
          await page.locator(".menu-pop .menu-item").nth(i).click();
          await check(id);
        }
      }
      await clear(id);
      for (let b = 0; b < count; b++) {
        await buttons.nth(b).click();
        await page.locator(".menu-pop .menu-item").first().click();
        await page.keyboard.press("Escape");
      }
      await check(id);
      await cards(id);
    }
    // The table reached every filter the sections offer.
    for (const key of ["has:error", "duration>", "method:", "route:", "type:", "task:", "state:", "queue:", "system:", "event:", "job:",
                       "source:", "rpc:", "since:"]) {
      assert.ok(tried.some((t) => t.includes(key)), `${key} was tried`);
    }
  } finally {
    reads.stop();
  }
});

test("the sections' own filters show the figures asked for, on the overview and on the list", async () => {
  const figure = (label) => page.locator(".overview .card", { has: page.locator(".card-label", { hasText: label }) }).locator(".card-value");
  const choose = async (button, option) => {
    await page.locator(".filters .filter-button", { hasText: button }).click();
    await page.locator(".menu-pop .menu-item", { hasText: option }).click();
    await page.keyboard.press("Escape");
  };
  // An event: one of the consumer's three events.
  await open("#/websockets");
  await figure("Events").and(page.locator("[title='3']")).waitFor();
  await choose("Event", "receive");
  await figure("Events").and(page.locator("[title='1']")).waitFor();
  assert.equal(await page.locator("main table[aria-label=Groups] tbody tr").count(), 1);
  // A job's source: the jobs of that source, and none of the other.
  await open("#/jobs");
  await choose("Source", "Django command");
  await figure("Runs").and(page.locator("[title='2']")).waitFor();
  await choose("Source", "Django command");
  await choose("Source", "Traced in code");
  await figure("Runs").and(page.locator("[title='0']")).waitFor();
  await page.getByText("Nothing matches").waitFor();
  // The Errors card: the failing endpoint's figures, and its row alone.
  await open("#/endpoints");
  await page.locator(".overview .card.clickable", { hasText: "Errors" }).click();
  await figure("Requests").and(page.locator("[title='1']")).waitFor();
  await page.waitForFunction(() => {
    const rows = document.querySelectorAll("main table[aria-label=Groups] tbody tr");
    return rows.length === 1 && rows[0].textContent.includes("/orders");
  });
});

test("RPC: System grpc shows the gRPC calls on the overview, the list and All calls", async () => {
  await open("#/rpc");
  await page.locator(".filters .filter-button", { hasText: "System" }).click();
  await page.locator(".menu-pop .menu-item", { hasText: "grpc" }).click();
  await page.keyboard.press("Escape");
  const calls = page.locator(".overview .card", { has: page.locator(".card-label", { hasText: "Calls" }) }).locator(".card-value");
  await calls.and(page.locator("[title='1']")).waitFor();
  assert.notEqual(await page.locator(".overview .card", { has: page.locator(".card-label", { hasText: "p95" }) }).locator(".card-value").textContent(), "—");
  await page.locator("main table[aria-label=Groups] tbody tr", { hasText: "helloworld.Greeter/SayHello" }).waitFor();
  await page.getByRole("tab", { name: "All calls" }).click();
  await page.locator("main table[aria-label='All calls'] tbody tr", { hasText: "helloworld.Greeter/SayHello" }).waitFor();
  assert.equal(await page.getByText("Nothing matches").count(), 0);
  await calls.and(page.locator("[title='1']")).waitFor();
});

test("WebSockets overview: the groups of one consumer say which event each is", async () => {
  await open("#/websockets");
  const slowest = page.locator(".overview-list", { hasText: "Slowest consumers" }).locator("li");
  await page.waitForFunction(() => document.querySelectorAll(".overview-list li").length >= 3);
  const texts = await slowest.evaluateAll((items) => items.map((li) => [...li.querySelectorAll(".cut, .apart")].map((e) => e.textContent).join(" ")));
  assert.equal(texts.length, 3, JSON.stringify(texts));
  assert.equal(new Set(texts).size, 3, `each reads apart: ${JSON.stringify(texts)}`);
  for (const event of ["connect", "receive", "disconnect"]) assert.ok(texts.some((t) => t.includes(event)), `${event}: ${JSON.stringify(texts)}`);
  // What tells them apart stays in view beside the consumer's name.
  const seen = await slowest.locator(".apart").evaluateAll((tags) => tags.map((t) => t.scrollWidth <= t.clientWidth + 1 && t.getBoundingClientRect().width > 0));
  assert.deepEqual(seen, [true, true, true]);
});

test("Tasks: the error figures say what they count, and agree with the table's", async () => {
  await open("#/tasks");
  const rows = page.locator("main table[aria-label=Groups] tbody tr");
  await rows.filter({ hasText: "send_welcome_mail" }).waitFor();
  const columns = await page.locator("main table[aria-label=Groups] th").allTextContents();
  // The card counts every task, the failing list each task: both as the table's Failed and Retried.
  // A zero reads "—".
  const cell = async (row, name) => {
    const text = await row.locator("td").nth(columns.indexOf(name)).textContent();
    return text === "—" ? 0 : Number(text.replaceAll(",", ""));
  };
  let counted = 0;
  let runs = 0;
  for (const row of await rows.all()) {
    counted += (await cell(row, "Failed")) + (await cell(row, "Retried"));
    runs += await cell(row, "Runs");
  }
  const welcome = rows.filter({ hasText: "send_welcome_mail" });
  const welcomeCounted = (await cell(welcome, "Failed")) + (await cell(welcome, "Retried"));
  const errors = page.locator(".overview .card", { has: page.locator(".card-label", { hasText: /^Errors/ }) });
  await errors.locator(".card-sub").filter({ hasText: / of / }).waitFor();
  assert.equal(await errors.locator(".card-label").textContent(), "Errors (failed or retried)");
  assert.equal(await errors.locator(".card-sub").textContent(), `${counted} of ${runs}`);
  const failing = page.locator(".overview-list", { hasText: "Failing tasks" });
  assert.equal(await failing.locator("h3").textContent(), "Failing tasks (failed or retried)");
  assert.equal(await failing.locator("li", { hasText: "send_welcome_mail" }).locator(".num").textContent(),
               `${welcomeCounted} of ${await cell(welcome, "Runs")}`);
});

test("typing an operator right after a suggested key: gives the filter meant, which the API takes", async () => {
  await open("#/traces");
  const box = page.locator("[data-search-box]");
  await box.click();
  await box.pressSequentially("stat");
  await page.locator(".suggestions li", { hasText: "status:" }).waitFor();
  await box.press("Tab");
  assert.equal(await box.inputValue(), "status:");
  await box.pressSequentially(">=500 ");
  await page.locator(".chip", { hasText: "status" }).waitFor();
  assert.equal(await page.locator(".chip").getAttribute("title"), "status>=500");
  await page.waitForFunction(() => new URLSearchParams(location.hash.split("?")[1]).get("q") === "status>=500");
  await page.locator("main table[aria-label=Traces] tbody tr").first().waitFor();
  assert.equal(await page.locator(".search .search-error").count(), 0);
});

test("normal use leaves the browser's console clean: no query-plan probe, the palette asks each page only what it knows", async () => {
  const errors = [];
  const refused = [];
  const onConsole = (m) => { if (m.type() === "error") errors.push(m.text()); };
  const onResponse = (r) => { if (r.status() >= 400) refused.push(`${r.status()} ${r.url()}`); };
  page.on("console", onConsole);
  page.on("response", onResponse);
  try {
    const { body } = await agent.api(`traces?q=${encodeURIComponent("route:/books")}&limit=1`);
    await open(`#/t/${body.traces[0].id}?tab=sql`);
    await page.locator(".calls-table tbody tr").first().waitFor();
    await open("#/calls/sql");
    await page.locator("main table tbody tr[data-row]").first().locator("td").nth(1).click();
    await page.locator("tr.detail-row").waitFor();

    await page.keyboard.press("Control+k");
    const input = page.locator("dialog.palette .palette-input");
    for (const text of ["status>=500", "route:/books status>=500", "level:error", "GET /books"]) {
      await input.fill(text);
      await page.locator(".palette-list li", { hasText: `Search all traces for ${text}` }).waitFor();
    }
    await page.locator(".palette-list li", { hasText: "/books" }).first().waitFor();
    await page.keyboard.press("Escape");
    assert.deepEqual(refused, []);
    assert.deepEqual(errors, []);
  } finally {
    page.off("console", onConsole);
    page.off("response", onResponse);
  }
});

test("a GraphQL group page: its key is the largest text, and it says when the operation has no resolver spans", async () => {
  await open("#/group/graphql/GetBooks");
  await page.getByRole("heading", { name: "Recent calls" }).waitFor();
  await page.getByText("This operation has no resolver spans.").waitFor();
  assert.equal(await page.locator("table[aria-label=Resolvers]").count(), 0);
  const sizes = await page.evaluate(() => {
    const key = document.querySelector("main h1.group-title .mono");
    const px = (el) => parseFloat(getComputedStyle(el).fontSize);
    let largest = 0;
    for (const el of document.querySelectorAll("main *")) {
      if (key.contains(el) || el.contains(key)) continue;
      if ([...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim())) largest = Math.max(largest, px(el));
    }
    return { key: px(key), largest };
  });
  assert.ok(sizes.key >= 20 && sizes.key >= sizes.largest, JSON.stringify(sizes));
  await shoot("group-graphql");
});

test("at 980 px the closed drawer is out of the Tab order; open, it keeps the focus, and Escape closes it", async () => {
  await page.setViewportSize({ width: 980, height: 800 });
  try {
    await open("#/endpoints");
    await page.locator("main table[aria-label=Groups] tbody tr").first().waitFor();
    const outside = [];
    await page.evaluate(() => document.activeElement?.blur());
    for (let i = 0; i < 30; i++) {
      await page.keyboard.press("Tab");
      const where = await page.evaluate(() => {
        const el = document.activeElement;
        if (!el || el === document.body) return null;
        const r = el.getBoundingClientRect();
        const out = r.right <= 0 || r.left >= window.innerWidth || r.width === 0 || r.height === 0;
        return out ? `${el.tagName} ${el.getAttribute("aria-label") ?? el.textContent.trim().slice(0, 30)}` : null;
      });
      if (where) outside.push(where);
    }
    assert.deepEqual(outside, [], "focused outside the window");
    // Out of the accessibility tree too: inert, or not rendered.
    assert.equal(await page.locator("#sidebar").evaluate((e) => e.inert || getComputedStyle(e).visibility === "hidden" || getComputedStyle(e).display === "none"), true);

    const menu = page.locator(".menu-button");
    await menu.click();
    await page.locator('.menu-button[aria-expanded="true"]').waitFor({ timeout: 10_000 }).catch(() => {});
    assert.equal(await menu.getAttribute("aria-expanded"), "true");
    for (let i = 0; i < 25; i++) {
      await page.keyboard.press(i % 7 === 6 ? "Shift+Tab" : "Tab");
      assert.ok(await page.evaluate(() => document.getElementById("sidebar").contains(document.activeElement)), `Tab ${i} stays in the drawer`);
    }
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
      await page.screenshot({ path: `${shots}/drawer-open-${scheme}-980.png` });
    }
    await page.emulateMedia({ colorScheme: "light", reducedMotion: "no-preference" });
    await withoutFrames(async () => {
      await page.keyboard.press("Escape");
      assert.equal(await menu.getAttribute("aria-expanded"), "false");
      assert.equal(await page.evaluate(() => document.activeElement?.classList.contains("menu-button")), true);
      // Escape closes it wherever the focus is.
      await menu.click();
      await page.evaluate(() => document.activeElement?.blur());
      await page.keyboard.press("Escape");
      assert.equal(await menu.getAttribute("aria-expanded"), "false");
      assert.equal(await page.evaluate(() => document.activeElement?.classList.contains("menu-button")), true);
    });
  } finally {
    await page.setViewportSize({ width: 1440, height: 900 });
  }
});

test("Ctrl+K opens the palette and what is typed at once lands in it", async () => {
  await open("#/endpoints");
  await withoutFrames(async () => {
    await page.keyboard.press("Control+k");
    await page.keyboard.type("GET /api");
    assert.equal(await page.locator("dialog.palette .palette-input").inputValue(), "GET /api");
  });
  await page.keyboard.press("Escape");
  await page.locator("dialog.palette").waitFor({ state: "detached" });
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

test("a store slower than the refresh period: a read is never cut off or sent twice, the control says it is still updating and how old the figures are", async () => {
  const status = page.locator(".refresh-status");
  const overview = (r) => new URL(r.url()).pathname === "/api/traces/overview";
  const cut = [];
  let asked = 0;
  let valuesAsked = 0;
  let release;
  const held = new Promise((resolve) => (release = resolve));
  const onFailed = (r) => { if (overview(r)) cut.push(r.failure()?.errorText); };
  try {
    await open("#/endpoints");
    await page.getByLabel("Auto-refresh").selectOption("2000");
    await page.locator(".overview .card-value[title]").first().waitFor();
    await status.filter({ hasText: /^Updated just now$/ }).waitFor();
    // From now on the overview's reads and the search box's values take until the test lets them
    // through, as on a store too big for the period; the other reads stay fast.
    page.on("requestfailed", onFailed);
    await page.route("**/api/traces/overview?*", async (route) => {
      asked++;
      await held;
      await route.continue().catch(() => undefined);
    });
    await page.route("**/api/values*", async (route) => {
      valuesAsked++;
      await held;
      await route.continue().catch(() => undefined);
    });
    const first = page.waitForRequest(overview);
    await refresh();
    await first;
    const heldSince = Date.now();
    // Another refresh, and the period's own ticks, while the read is still under way: skipped.
    const ticked = page.waitForRequest((r) => new URL(r.url()).pathname === "/api/counts");
    await refresh();
    await ticked;
    await status.filter({ hasText: /^Updated \d+s ago · updating…$/ }).waitFor();
    assert.equal(asked, 1, "no second read of the overview while the first runs");
    assert.match(await page.locator(".refresh-now").getAttribute("title"), /^Refresh now · Updated \d+s ago · updating…$/);
    await shoot("refresh-updating", { narrow: false, full: false });
    // Enough ticks for the values to be read at least twice: the one under way is not sent again.
    for (let i = 0; i < 7; i++) {
      const counted = page.waitForRequest((r) => new URL(r.url()).pathname === "/api/counts");
      await refresh();
      await counted;
    }
    assert.equal(valuesAsked, 1, "the search box's values are read once while that read runs");
    assert.equal(asked, 1);
    // The figures are dated from when their read began: the held read's are as old as the hold.
    await page.waitForTimeout(Math.max(0, heldSince + 5000 - Date.now()));
    await page.evaluate(() => {
      window.__statusTexts = [];
      new MutationObserver(() => window.__statusTexts.push(document.querySelector(".refresh-status").textContent))
        .observe(document.querySelector(".refresh-now"), { subtree: true, childList: true, characterData: true });
    });
    const answered = page.waitForResponse(overview);
    release();
    assert.equal((await answered).status(), 200);
    await page.waitForFunction(() => window.__statusTexts.some((t) => !t.includes("updating")));
    const ages = await page.evaluate(() => window.__statusTexts.filter((t) => !t.includes("updating")));
    assert.match(ages[0], /^Updated \d+s ago$/, JSON.stringify(ages));
    assert.ok(Number(/\d+/.exec(ages[0])[0]) >= 4, `dated from the start of the read, 5 s ago: ${JSON.stringify(ages)}`);
    // Then by the reads that began since.
    await status.filter({ hasText: /^Updated (just now|[1-3]s ago)$/ }).waitFor();
    assert.deepEqual(cut, [], "no read was aborted");

    // A failing read: told as such, with the age of the figures kept on screen beside it, and in the title.
    await page.unrouteAll();
    await page.route("**/api/traces/overview?*", (r) => r.fulfill({ status: 500, contentType: "application/json", body: "{}" }));
    await refresh();
    await status.filter({ hasText: "Couldn't refresh: quillbrook API traces/overview: HTTP 500 · click to retry" }).waitFor();
    assert.match(await page.locator(".refresh-now").getAttribute("title"), /· click to retry · Updated (just now|\d+s ago)$/);
    const age = page.locator(".refresh-now .refresh-age");
    assert.match(await age.textContent(), /^Updated (just now|\d+s ago)$/);
    assert.ok(await age.isVisible(), "the age is on screen");
    await shoot("refresh-failed", { narrow: false, full: false });
  } finally {
    page.off("requestfailed", onFailed);
    release();
    await page.unrouteAll();
    await page.getByLabel("Auto-refresh").selectOption("5000");
  }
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
