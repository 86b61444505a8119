// The trace page and the snapshot file in Debian's Chromium (headless, a fresh profile) against the
// real agent, on a store fed over the SDK protocol.
//   QB_AGENT   the agent to run (required)
//   QB_SCREENSHOTS    where the screenshots go (default: build/screenshots beside this folder)
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { traceId } from "./agent.mjs";
import { browserSession, shotsDir, startAgent, wheelSeen } from "./browser_session.mjs";
import { downloadSnapshot, unpackSnapshot } from "./snapshot_file.mjs";
import {
  LONG_ORIGIN, bigRequest, deepRequest, failedRequest, hostileRequest, nPlusOne, outsideRequest, pastEndRequest, plainRequest, receiptTask,
  skewedRequest,
} from "./trace_fixtures.mjs";

const agent = await startAgent(async (a) => {
  const page0 = await fetch(`${a.url}/`).then((r) => r.text());
  return page0.includes('id="root"') && (await a.api("snapshot/01J9ZX3K7M2Q8R4T6V0W1Y5A7K")).status === 404 &&
    (await a.api("counts")).status === 200;
}, "serves no console UI or lacks the trace routes");
const shots = shotsDir;

const NPLUS = "01J9ZX3K7M2Q8R4T6V0W7K2M9Q"; // a trace named GET /api/orders/{id} whose id ends in 7K2M9Q
const nplus = nPlusOne({ id: NPLUS, taskId: "receipt-1" });
const failed = failedRequest();
const plain = plainRequest();
const hostile = hostileRequest();
const bigTasks = Array.from({ length: 10 }, (_, i) => `big-${i}`);
const big = bigRequest({ taskIds: bigTasks });
const skewed = skewedRequest({ early: "skew-early", late: "skew-late" });
const outside = outsideRequest();
const pastEnd = pastEndRequest();

let browser;
let context;
let page;
const downloads = mkdtempSync(join(tmpdir(), "qb-downloads-"));

before(async () => {
  await agent.send([nplus, receiptTask({ taskId: "receipt-1" }), failed, plain, hostile, big,
                    ...bigTasks.map((taskId, i) => receiptTask({ taskId, secondsAgo: 70 - i })),
                    // The skewed request starts 50 s ago: one run 1.2 s before it, one 2.5 s after.
                    skewed, receiptTask({ taskId: "skew-early", secondsAgo: 51.2 }), receiptTask({ taskId: "skew-late", secondsAgo: 47.5 }),
                    outside, pastEnd]);
  browser = await browserSession(agent, shots);
  ({ context, page } = browser);
});

after(async () => {
  await browser?.close();
  await agent.dispose();
  rmSync(downloads, { recursive: true, force: true });
});

// A fresh load each time: a goto that changes only the fragment keeps the document, and the
// previous trace's tabs would satisfy the waits below before the new trace is shown.
const open = async (fragment) => {
  await page.goto("about:blank");
  await page.goto(`${agent.url}/${fragment}`);
  await page.waitForSelector("main .page");
};
const trace = (id, params = "") => `#/t/${id}${params ? `?${params}` : ""}`;
const tabLabels = () => page.locator(".trace-tabs .tab").evaluateAll((tabs) => tabs.map((t) => t.firstChild.textContent));
const selectedTab = () => page.locator(".trace-tabs .tab[aria-selected=true]").evaluate((t) => t.firstChild.textContent);
// The fragment changes first, the page follows: wait for the tab to show.
const tabShown = (label) => page.waitForFunction((l) =>
  document.querySelector(".trace-tabs .tab[aria-selected=true]")?.firstChild.textContent === l, label);
const param = async (name) => page.evaluate((n) => new URLSearchParams(location.hash.split("?")[1] ?? "").get(n), name);

// The whole page at 1440 px; `narrow` adds 980 px, where the sidebar is a drawer.
const shoot = (name, { on = page, narrow = false } = {}) => browser.shoot(name, { on, narrow });

const share = (values) => downloadSnapshot(page, downloads, values);
const unpack = unpackSnapshot;

test("an N+1 trace: the Issues and Database tabs, and an issue's spans selected on the Database tab", async () => {
  await open(trace(NPLUS, `from=${encodeURIComponent("#/endpoints")}`));
  await page.locator(".trace-name", { hasText: "/api/orders/42" }).waitFor();
  assert.deepEqual(await tabLabels(), ["Request", "Call tree", "Issues", "Database", "Cache", "HTTP calls", "Logs"]);
  assert.equal(await selectedTab(), "Call tree");
  assert.equal(await page.locator(".crumbs").textContent(), "HTTP / Trace");
  assert.match(await page.locator(".tab", { hasText: "Database" }).textContent(), /^Database11 · /);
  // The ten queries of one statement are one row ×10 that opens to the single spans.
  const group = page.locator(".tree-row", { hasText: "×10" });
  await group.waitFor();
  const rows = await page.locator(".tree-row").count();
  await group.locator(".chevron").click();
  assert.equal(await page.locator(".tree-row").count(), rows + 10);
  await shoot("trace-tree", { narrow: true });

  await page.locator(".tab", { hasText: "Issues" }).click();
  await tabShown("Issues");
  assert.equal(await param("tab"), "issues");
  const issue = page.locator(".issue-item", { hasText: "N+1" }).first();
  await issue.waitFor();
  await shoot("trace-issues");
  await issue.getByRole("button", { name: /^Show \d+ spans$/ }).click();
  await tabShown("Database");
  assert.equal(await param("tab"), "sql");
  assert.equal(await param("span"), "line0");
  await page.locator(".calls-table tr.selected[data-span=line0]").waitFor();
  assert.equal(await page.locator(".call-group.highlighted").count(), 1);
  await shoot("trace-database");

  for (const [label, name] of [["Request", "trace-request"], ["Cache", "trace-cache"], ["HTTP calls", "trace-http"], ["Logs", "trace-logs"]]) {
    await page.locator(".trace-tabs .tab", { hasText: label }).click();
    await shoot(name);
  }
  await page.locator(".trace-tabs .tab", { hasText: "Request" }).click();
  await page.getByRole("heading", { name: /^Enqueued · 1$/ }).waitFor();
  await page.locator(".related-row", { hasText: "shop.tasks.send_receipt" }).waitFor();
  await page.getByText("Python 3.12.4 (CPython) · django 5.1").waitFor();
});

test("the timeline's marks open their tab; the tree's details open and close", async () => {
  await open(trace(NPLUS));
  const svg = page.locator(".timeline svg");
  await svg.waitFor();
  const lane = await page.locator(".lane-label").allTextContents();
  const sqlLane = lane.indexOf("sql");
  assert.ok(sqlLane >= 0, lane.join());
  const box = await svg.boundingBox();
  // The first query (q0) starts 1 ms into a 60 ms trace.
  await page.mouse.click(box.x + box.width * (1.5 / 60), box.y + sqlLane * 18 + 7);
  await tabShown("Database");
  assert.equal(await param("span"), "q0");
  await page.locator(".trace-tabs .tab", { hasText: "Call tree" }).click();
  await page.locator(".tree-row.selected").waitFor();
  await page.getByRole("complementary", { name: "Details" }).waitFor();
  await page.getByRole("button", { name: "Close the details" }).click();
  await page.getByRole("complementary", { name: "Details" }).waitFor({ state: "detached" });
});

test("an error trace opens on Error unless the fragment names another tab it shows", async () => {
  await open(trace(failed.id));
  await page.locator(".error-block").waitFor();
  assert.equal(await selectedTab(), "Error");
  assert.deepEqual(await tabLabels(), ["Request", "Call tree", "Error", "Database", "Logs"]);
  await page.getByText("division by zero").waitFor();
  await page.getByText("while handling").waitFor();
  await page.getByText("KeyError").waitFor();
  await shoot("trace-error");
  await open(trace(failed.id, "tab=sql"));
  await page.locator(".call-group").waitFor();
  assert.equal(await selectedTab(), "Database");
  await open(trace(failed.id, "tab=http"));
  await page.locator(".error-block").waitFor();
  assert.equal(await selectedTab(), "Error");
});

test("a trace without SQL, cache or HTTP calls has no such tabs", async () => {
  await open(trace(plain.id));
  await page.locator(".trace-name", { hasText: "/health" }).waitFor();
  assert.deepEqual(await tabLabels(), ["Request", "Call tree", "Logs"]);
});

test("keys 1 to 9 open the tabs and Escape goes back to the list", async () => {
  await open(trace(NPLUS, `from=${encodeURIComponent("#/endpoints")}`));
  await page.locator(".trace-tabs").waitFor();
  await page.keyboard.press("1");
  await tabShown("Request");
  await page.keyboard.press("4");
  await tabShown("Database");
  await page.keyboard.press("7");
  await tabShown("Logs");
  await page.keyboard.press("9"); // there is no ninth tab
  await page.waitForTimeout(100);
  assert.equal(await selectedTab(), "Logs");
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => location.hash === "#/endpoints");
});

test("the tabs follow the tabs pattern: arrows move and select, Home and End, one tab in the Tab order", async () => {
  await open(trace(NPLUS));
  await page.locator(".trace-tabs").waitFor();
  const focused = () => page.evaluate(() => document.activeElement?.getAttribute("role") === "tab" ? document.activeElement.firstChild.textContent : "");
  const tabStops = () => page.locator(".trace-tabs .tab").evaluateAll((tabs) => tabs.filter((t) => t.tabIndex === 0).map((t) => t.firstChild.textContent));
  assert.deepEqual(await tabStops(), ["Call tree"]);
  await page.locator(".trace-tabs .tab[aria-selected=true]").focus();
  // Each key from where the one before left the focus; the last tab wraps to the first and back.
  for (const [key, label] of [["ArrowRight", "Issues"], ["ArrowRight", "Database"], ["ArrowLeft", "Issues"], ["End", "Logs"],
                              ["ArrowRight", "Request"], ["ArrowLeft", "Logs"], ["Home", "Request"]]) {
    await page.keyboard.press(key);
    await tabShown(label);
    assert.equal(await focused(), label, `${key} focuses ${label}`);
    assert.deepEqual(await tabStops(), [label], `${key}: only ${label} is in the Tab order`);
  }
  assert.equal(await param("tab"), "request");
  // The keys 1 to 9 still open their tab, from the tab row too.
  await page.keyboard.press("4");
  await tabShown("Database");
});

test("calls tabs: with a 200-character origin every column stays in the window, long cells cut with their text on hover", async () => {
  await open(trace(skewed.id, "tab=sql"));
  const table = page.locator(".calls-table").first();
  await table.waitFor();
  // 600 px: the widget panel's default width, where the fixed columns shrink.
  for (const [width, height] of [[1440, 900], [980, 800], [600, 800]]) {
    await page.setViewportSize({ width, height });
    await page.waitForTimeout(100);
    const heads = await table.locator("thead th").evaluateAll((ths) => ths.map((th) => {
      const box = th.getBoundingClientRect();
      return { text: th.textContent, left: box.left, right: box.right };
    }));
    assert.deepEqual(heads.map((h) => h.text), ["Statement", "Origin", "Failure", "Status", "At", "Time", ""]);
    for (const h of heads) assert.ok(h.left >= 0 && h.right <= width, `${width} px: the column "${h.text}" spans ${h.left}–${h.right}`);
    // The statement keeps a readable share of the row, not "SELECT…".
    assert.ok(heads[0].right - heads[0].left >= width / 5, `${width} px: the statement column is ${heads[0].right - heads[0].left} px`);
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1), `${width} px: the page does not widen`);
    const cells = await table.locator("tbody tr").first().locator("td").evaluateAll((tds) => tds.slice(0, 4).map((td) => {
      const cut = td.querySelector("[title]") ?? td;
      return { title: cut.getAttribute("title"), cut: cut.scrollWidth > cut.clientWidth, text: td.textContent };
    }));
    assert.equal(cells[1].title, LONG_ORIGIN, "the origin's whole text on hover");
    assert.ok(cells[1].cut, "the origin is cut");
    assert.equal(cells[0].title, cells[0].text, "the statement's whole text on hover");
    assert.equal(cells[2].title, "psycopg.errors.QueryCanceledForLongReasons");
  }
  await page.setViewportSize({ width: 1440, height: 900 });
  await shoot("trace-calls-long-origin", { narrow: true });
});

test("the Logs tab lists records by time, ties in the order they were written", async () => {
  await open(trace(skewed.id, "tab=logs"));
  await page.locator(".logs-table tbody tr").first().waitFor();
  const rows = await page.locator(".logs-table tbody tr").evaluateAll((trs) => trs.map((tr) => [tr.cells[0].textContent, tr.cells[2].textContent]));
  assert.deepEqual(rows, [["+0.01 ms", "first at 0.01 ms"], ["+0.20 ms", "second at 0.20 ms"],
                          ["+0.20 ms", "second's twin, written after it"], ["+0.50 ms", "third at 0.50 ms"]]);
  // A record still shows its own span and opens its own text.
  await page.locator(".logs-table tbody tr", { hasText: "first at 0.01 ms" }).click();
  await page.locator(".log-open pre", { hasText: "first at 0.01 ms" }).waitFor();
});

test("call tree rows that start outside the trace's window show a mark at that edge with their offset", async () => {
  await open(trace(skewed.id, "tab=tree"));
  await page.locator(".tree-row").first().waitFor();
  const marks = async () => page.locator(".tree-row").evaluateAll((rows) => rows.map((r) => {
    const edge = r.querySelector(".edge-mark");
    const time = r.querySelector(".tree-time").getBoundingClientRect();
    const box = edge?.getBoundingClientRect();
    return {
      name: r.querySelector(".row-name")?.textContent,
      kind: r.querySelector(".row-kind")?.textContent,
      edge: edge?.textContent ?? null,
      inside: !box || (box.width > 0 && box.left >= time.left - 0.5 && box.right <= time.right + 0.5),
      atLeft: box ? Math.abs(box.left - time.left) < 2 : null,
      atRight: box ? Math.abs(box.right - time.right) < 2 : null,
    };
  }));
  const rows = await marks();
  const runs = rows.filter((r) => r.kind === "task run");
  assert.equal(runs.length, 2, JSON.stringify(rows));
  assert.deepEqual(runs.map((r) => [r.edge, r.atLeft, r.atRight, r.inside]).sort(), [["+2.50 s ▸", false, true, true], ["◂ −1.20 s", true, false, true]]);
  const before = rows.find((r) => r.name === "clock_behind");
  assert.deepEqual([before.edge, before.atLeft, before.inside], ["◂ −1.20 s", true, true]);
  assert.deepEqual(rows.filter((r) => r.edge !== null).length, 3, "rows inside the window have no mark");
  // Above the tabs, the kind whose only span starts early: its lane says so at the left edge.
  const lanes = await page.locator(".lane-label").allTextContents();
  const laneMarks = await page.locator(".timeline .edge-mark").evaluateAll((marks) => marks.map((m) => {
    const track = m.closest(".timeline-track").getBoundingClientRect();
    const box = m.getBoundingClientRect();
    return { text: m.textContent, lane: Math.floor((box.top - track.top) / 18), atLeft: Math.abs(box.left - track.left) < 2 };
  }));
  assert.deepEqual(laneMarks, [{ text: "◂ −1.20 s", lane: lanes.indexOf("function"), atLeft: true }]);
  await shoot("trace-edge-marks", { narrow: true });
});

test("moments outside the trace: offsets before its start read negative, and what runs past its end is marked there", async () => {
  // Every place that shows an offset: the Logs tab, the Database tab, the tree's rows and details.
  await open(trace(outside.id, "tab=logs"));
  await page.locator(".logs-table tbody tr").nth(1).waitFor();
  const logs = await page.locator(".logs-table tbody tr").evaluateAll((trs) => trs.map((tr) => [tr.cells[0].textContent, tr.cells[2].textContent]));
  assert.deepEqual(logs, [["◂ −50 ms", "written before the request"], ["+10 ms", "written inside it"]]);
  await page.locator(".trace-tabs .tab", { hasText: "Database" }).click();
  await page.locator(".calls-table tbody tr").nth(1).waitFor();
  const at = await page.locator(".calls-table tbody tr").evaluateAll((trs) => trs.map((tr) => [tr.cells[0].textContent, tr.cells[4].textContent]));
  assert.deepEqual(at.sort(), [["SELECT * FROM early_rows", "◂ −20 ms"], ["SELECT * FROM late_rows", "+150 ms"]]);

  await page.locator(".trace-tabs .tab", { hasText: "Call tree" }).click();
  await page.locator(".tree-row", { hasText: "late_rows" }).waitFor();
  const rows = await page.locator(".tree-row").evaluateAll((rows) => rows.map((r) => {
    const edge = r.querySelector(".edge-mark");
    const time = r.querySelector(".tree-time").getBoundingClientRect();
    const box = edge?.getBoundingClientRect();
    const own = r.getBoundingClientRect();
    return {
      name: r.querySelector(".row-name")?.textContent, text: r.querySelector(".tree-label").textContent,
      edge: edge && { text: edge.textContent, title: edge.title, atLeft: Math.abs(box.left - time.left) < 2, atRight: Math.abs(box.right - time.right) < 2,
                      inRow: box.top >= own.top - 0.5 && box.bottom <= own.bottom + 0.5 },
    };
  }));
  const row = (name) => rows.find((r) => r.name === name);
  // The mark of a span that runs on past the end stands on its own row, over its bar.
  assert.deepEqual(row("SELECT * FROM late_rows").edge, { text: "▸", title: "Ends 30 ms after the trace's end", atLeft: false, atRight: true, inRow: true });
  assert.deepEqual(row("SELECT * FROM early_rows").edge, { text: "◂ −20 ms", title: "Starts 20 ms before the trace", atLeft: true, atRight: false, inRow: true });
  assert.ok(row("written before the request").text.endsWith("◂ −50 ms"), row("written before the request").text);
  assert.equal(row("written before the request").edge.text, "◂ −50 ms");
  assert.ok(row("written before the request").edge.inRow);
  assert.equal(row("shop.views.edges").edge, null, "a row inside the window has no mark");
  await page.locator(".tree-row", { hasText: "early_rows" }).click();
  const details = page.getByRole("complementary", { name: "Details" });
  await details.getByText("◂ −20 ms").waitFor();

  // Above the tabs, the queries' row is marked at both edges, and the logs' row at its start.
  const lanes = await page.locator(".lane-label").allTextContents();
  const laneMarks = await page.locator(".timeline .edge-mark").evaluateAll((marks) => marks.map((m) => {
    const track = m.closest(".timeline-track").getBoundingClientRect();
    const box = m.getBoundingClientRect();
    const side = Math.abs(box.left - track.left) < 2 ? "left" : Math.abs(box.right - track.right) < 2 ? "right" : "inside";
    return [Math.floor((box.top - track.top) / 18), side, m.textContent];
  }));
  assert.deepEqual(laneMarks.sort(), [[lanes.indexOf("logs"), "left", "◂ −50 ms"], [lanes.indexOf("sql"), "left", "◂ −20 ms"],
                                      [lanes.indexOf("sql"), "right", "▸"]].sort());
  await shoot("trace-outside-window", { narrow: true });
});

test("a call that runs past the trace's end: the strip and \"Where the time went\" take shares of the trace's duration alike", async () => {
  await open(trace(pastEnd.id, "tab=tree"));
  await page.locator(".time-chip").first().waitFor();
  const pct = (text) => Number(/([\d.]+)%/.exec(text)[1]);
  const strip = Object.fromEntries((await page.locator(".strip-share").allTextContents()).map((t) => [t.split(" ")[0], t]));
  const chips = Object.fromEntries((await page.locator(".time-chip").allTextContents()).map((t) => [t.replace(/ \d.*$/, ""), t]));
  assert.deepEqual(Object.keys(strip).sort(), ["Database", "HTTP"], JSON.stringify(strip));
  assert.equal(pct(strip.Database), pct(chips.Database), `${strip.Database} / ${chips.Database}`);
  assert.equal(pct(strip.HTTP), pct(chips["External calls"]), `${strip.HTTP} / ${chips["External calls"]}`);
  assert.deepEqual(Object.values(chips).map(pct).sort((a, b) => a - b), [12.5, 37.5, 50]);
  assert.equal(chips["External calls"], "External calls 40 ms · 50.0%");
  assert.match(await page.locator(".strip-share", { hasText: "HTTP" }).getAttribute("title"), /40 ms in the trace \(120 ms in all/);
});

test("ruler labels stay whole inside the plot, the last one too, on the issue page at 1440 and 980 px", async () => {
  const { body } = await agent.api(`traces/${NPLUS}`);
  await open(`#/issue/${body.issues.find((i) => i.kind === "n+1").fingerprint}`);
  const inline = page.locator(".latest .trace-inline");
  await inline.locator(".timeline .ruler .tick").first().waitFor();
  await inline.locator(".trace-tabs .tab", { hasText: "Call tree" }).click();
  await inline.locator(".tree-head .ruler .tick").first().waitFor();
  for (const [width, height] of [[1440, 900], [980, 800]]) {
    await page.setViewportSize({ width, height });
    await page.waitForFunction((w) => window.innerWidth === w, width);
    await page.waitForTimeout(100); // the widths are observed, then the rulers redrawn
    const rulers = await inline.locator(".ruler").evaluateAll((els) => els.map((ruler) => {
      // The plot that cuts what passes it: the timeline's track, the tree's time column.
      const plot = (ruler.closest(".timeline-track") ?? ruler).getBoundingClientRect();
      return [...ruler.querySelectorAll(".tick")].filter((t) => t.textContent).map((t) => {
        const box = t.getBoundingClientRect();
        return { text: t.textContent, inside: box.left >= plot.left - 0.5 && box.right <= plot.right + 0.5 };
      });
    }));
    assert.equal(rulers.length, 2, "the timeline's ruler and the tree's");
    for (const ticks of rulers) {
      assert.ok(ticks.length >= 3, `${width} px: ${JSON.stringify(ticks)}`);
      for (const t of ticks) assert.ok(t.inside && /^(0|\d+(\.\d+)? (ms|s))$/.test(t.text), `${width} px: ${JSON.stringify(t)} whole inside the plot`);
      assert.equal(ticks[ticks.length - 1].text, "60 ms", `${width} px: the 60 ms trace's last label`);
    }
  }
  await page.setViewportSize({ width: 1440, height: 900 });
  await shoot("issue-ruler", { narrow: true });
});

test("a trace stored a second after the page asks for it appears", async () => {
  const late = plainRequest({ secondsAgo: 5 });
  await page.goto(`${agent.url}/${trace(late.id)}`);
  await page.getByText("Loading the trace…").waitFor();
  await new Promise((r) => setTimeout(r, 1000));
  await agent.send([late], { wait: false });
  await page.locator(".trace-name", { hasText: "/health" }).waitFor({ timeout: 5000 });
});

test("an unknown id shows \"Trace not found\" with a way back", async () => {
  await open(trace(traceId(), `from=${encodeURIComponent("#/errors")}`));
  await page.getByRole("heading", { name: "Trace not found" }).waitFor({ timeout: 5000 });
  await page.getByText("It is no longer in the local store: older traces are removed as new ones arrive, and the store starts fresh after a Quillbrook upgrade.").waitFor();
  await page.getByRole("link", { name: "Back to Errors" }).waitFor();
  await shoot("trace-not-found");
  await open(trace(traceId()));
  await page.getByRole("link", { name: "All HTTP endpoints" }).waitFor({ timeout: 5000 });
});

test("an issue page shows its latest occurrence inline, on its Issues or Error tab, the fragment left alone", async () => {
  for (const [id, kind, tab] of [[NPLUS, "n+1", "Issues"], [failed.id, "error", "Error"]]) {
    const { body } = await agent.api(`traces/${id}`);
    const issue = body.issues.find((i) => i.kind === kind);
    assert.ok(issue, `the trace has a ${kind} issue`);
    const here = `#/issue/${issue.fingerprint}${kind === "error" ? "?in=errors" : ""}`;
    await open(here);
    await page.getByRole("heading", { name: "Latest occurrence" }).waitFor();
    const inline = page.locator(".latest .trace-inline");
    await inline.locator(".trace-tabs .tab[aria-selected=true]", { hasText: tab }).waitFor();
    if (kind === "n+1") {
      await inline.getByRole("button", { name: /^Show \d+ spans$/ }).click();
      await inline.locator(".trace-tabs .tab[aria-selected=true]", { hasText: "Database" }).waitFor();
      await inline.locator(".calls-table tr.selected[data-span=line0]").waitFor();
      await page.keyboard.press("2");
      await inline.locator(".trace-tabs .tab[aria-selected=true]", { hasText: "Call tree" }).waitFor();
      await shoot("issue-latest-inline");
    } else {
      await inline.getByText("division by zero").waitFor();
    }
    assert.equal(await page.evaluate(() => location.hash), here);
  }
});

test("\"Open request →\" on an issue page, then Back: the focus is on that link again, not on a row the table had before", async () => {
  const { body } = await agent.api(`traces/${NPLUS}`);
  const issue = body.issues.find((i) => i.kind === "n+1");
  await open(`#/issue/${issue.fingerprint}`);
  const backTo = async () => {
    await page.goBack();
    await page.waitForFunction(() => location.hash.startsWith("#/issue/"));
    // The focus comes back once the element is in the page, the place once the page is tall enough
    // (headless Chromium has been seen to hold the page's timers for seconds after a Back).
    await page.waitForFunction(() => {
      const r = document.activeElement && document.activeElement !== document.body && document.activeElement.getBoundingClientRect();
      return r && r.bottom > 0 && r.top < window.innerHeight;
    }, null, { timeout: 10_000, polling: 100 }).catch(() => undefined);
    return focused();
  };
  const focused = () => page.evaluate(() => {
    const a = document.activeElement;
    const r = a.getBoundingClientRect();
    return { text: a.closest("[data-row]") ? "a row" : a.textContent, inView: r.bottom > 0 && r.top < window.innerHeight };
  });
  // A row of the table first, scrolled to as a user does: Back gives it the focus.
  const row = page.locator("main table[aria-label=Requests] tbody tr[data-row]").first();
  await row.scrollIntoViewIfNeeded();
  await page.waitForTimeout(100);
  await row.locator("td").nth(2).click();
  await page.waitForFunction(() => location.hash.startsWith("#/t/"));
  await page.locator("main .trace-tabs").waitFor();
  // The latest occurrence, above the table, comes in a second after the table (a slow store): once
  // the row is in view it stays there in every frame, rather than being pushed out until the place
  // is restored again.
  const late = (route) => setTimeout(() => route.continue().catch(() => undefined), 1000);
  await page.route(`**/api/traces/${NPLUS}`, late);
  await page.evaluate(() => {
    const frames = { shown: 0, pushedOut: 0 };
    window.qbFrames = frames;
    const until = performance.now() + 4000;
    const look = () => {
      const a = document.activeElement?.closest("[data-row]");
      if (a) {
        const r = a.getBoundingClientRect();
        if (r.bottom > 0 && r.top < window.innerHeight) frames.shown++;
        else if (frames.shown) frames.pushedOut++;
      }
      if (performance.now() < until) requestAnimationFrame(look);
    };
    addEventListener("hashchange", () => requestAnimationFrame(look), { once: true });
  });
  assert.deepEqual(await backTo(), { text: "a row", inView: true });
  await page.locator(".latest .trace-inline .trace-tabs").waitFor();
  await page.waitForTimeout(500);
  await page.unroute(`**/api/traces/${NPLUS}`, late);
  const frames = await page.evaluate(() => window.qbFrames);
  assert.ok(frames.shown > 0 && frames.pushedOut === 0, JSON.stringify(frames));
  assert.deepEqual(await focused(), { text: "a row", inView: true });
  // Then the card's link, scrolled to as a user does.
  const link = page.locator(".latest-card").getByRole("link", { name: "Open request →" });
  await wheelSeen(page);
  await link.scrollIntoViewIfNeeded();
  await page.waitForTimeout(100);
  await link.click();
  await page.waitForFunction(() => location.hash.startsWith("#/t/"));
  await page.locator("main .trace-tabs").waitFor();
  assert.deepEqual(await backTo(), { text: "Open request →", inView: true });
});

test("a snapshot without values: its name, no plans, and opened with every request blocked it shows the trace and its related traces", async () => {
  await open(trace(NPLUS));
  const file = await share(false);
  assert.equal(file.name, "quillbrook-get-api-orders-id-7k2m9q.html");
  const html = readFileSync(file.path, "utf8");
  assert.match(html, /<title>GET \/api\/orders\/\{id\} · Quillbrook snapshot<\/title>/);
  const { data, css } = unpack(html);
  assert.equal(data.root, NPLUS);
  assert.equal(data.values, false);
  assert.equal("plans" in data, false);
  assert.equal(Object.keys(data.traces).length, 2, "the trace and the task it enqueued");
  assert.doesNotMatch(css, /url\((?!"?data:)/, "every font inlined");

  const offline = await context.newPage();
  const asked = [];
  offline.on("request", (r) => asked.push(r.url()));
  await offline.route(/^https?:/, (r) => r.abort());
  await offline.goto(`file://${file.path}`);
  await offline.locator(".trace-name", { hasText: "/api/orders/42" }).waitFor();
  assert.equal(await offline.title(), "GET /api/orders/{id} · Quillbrook snapshot");
  await offline.locator(".trace-tabs .tab", { hasText: "Database" }).click();
  await offline.locator(".calls-table tbody tr").first().getByRole("button", { name: "Query plan" }).click();
  await offline.getByText("This snapshot has no plan for this query: EXPLAIN runs in the app.").first().waitFor();
  await shoot("snapshot-database", { on: offline });
  await offline.locator(".trace-tabs .tab", { hasText: "Request" }).click();
  await offline.locator(".related-row", { hasText: "shop.tasks.send_receipt" }).click();
  await offline.locator(".trace-name", { hasText: "shop.tasks.send_receipt" }).waitFor();
  await shoot("snapshot-related", { on: offline });
  assert.deepEqual(asked.filter((u) => /^https?:/.test(u)), [], "no request left the file");
  await offline.close();
});

test("a snapshot with values carries them and an empty set of plans (this agent has no EXPLAIN)", async () => {
  await open(trace(NPLUS));
  const file = await share(true);
  const { data } = unpack(readFileSync(file.path, "utf8"));
  assert.equal(data.values, true);
  assert.deepEqual(data.plans, {});
});

test("a title with quotes and </script> is escaped in the file, and markup shows as text", async () => {
  await open(trace(hostile.id));
  await page.locator(".trace-name").waitFor();
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.equal(await page.locator("main img").count(), 0);
  await shoot("trace-hostile");
  const file = await share(false);
  assert.equal(file.name, `quillbrook-get-search-img-src-x-onerror-window-xss-1-script-script-wind-${hostile.id.slice(-6).toLowerCase()}.html`);
  const html = readFileSync(file.path, "utf8");
  const title = /<title>(.*)<\/title>/.exec(html)[1];
  assert.ok(title.includes("&#60;/script&#62;") && title.includes("&#34;") && !title.includes("<") && !title.includes('"'));
  const offline = await context.newPage();
  await offline.goto(`file://${file.path}`);
  await offline.locator(".trace-name").waitFor();
  assert.equal(await offline.evaluate(() => window.__xss), undefined);
  await offline.close();
});

test("bad documents render without a hang: cycles, missing and mistyped keys, 50,000 nested spans", async () => {
  // Cyclic parents: every span still shows.
  await open(trace(hostile.id, "tab=tree"));
  const kinds = page.locator(".tree-row .row-kind", { hasText: /^(view|sql|template)$/ });
  await kinds.nth(2).waitFor();  // the tree draws its rows after the page frame, later on a loaded machine
  assert.equal(await kinds.count(), 3);
  // A document the agent would refuse, answered by a stand-in: it renders with empty values.
  const odd = traceId();
  await page.route(`**/api/traces/${odd}`, (r) => r.fulfill({ contentType: "application/json",
    body: JSON.stringify({ id: odd, kind: 3, spans: [null, { id: 1, start: "x" }, { parent_id: [] }], logs: {}, errors: "e", attrs: [] }) }));
  await open(trace(odd));
  await page.locator(".trace-tabs").waitFor();
  await page.unrouteAll();
  const deep = deepRequest();
  await agent.send([deep], { perFrame: 1 });
  const started = Date.now();
  await open(trace(deep.id, "tab=tree"));
  await page.locator(".tree-row").first().waitFor({ timeout: 30000 });
  console.log(`50,000 nested spans: page shown in ${Date.now() - started} ms`);
  await page.locator(".tree-scroll").evaluate((el) => (el.scrollTop = el.scrollHeight));
  await page.locator(".tree-row", { hasText: "f99" }).last().waitFor();
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1), "deep rows do not widen the page");
  assert.deepEqual(browser.pageErrors, []);
});

test("5,000 spans: a span from the fragment is selected in the middle, the keys walk the tree, scrolling draws the rows in view", async () => {
  await open(trace(big.id, "tab=tree&span=s49-90"));
  const selected = page.locator(".tree-row.selected");
  await selected.waitFor();
  const scroller = page.locator(".tree-scroll");
  const inView = () => scroller.evaluate((el) => {
    const row = el.querySelector(".tree-row.selected");
    const a = el.getBoundingClientRect();
    const b = row.getBoundingClientRect();
    return b.top >= a.top && b.bottom <= a.bottom;
  });
  assert.equal(await selected.locator(".row-name").textContent(), "SELECT * FROM t12 WHERE id = %s");
  assert.ok(await inView(), "the fragment's span is scrolled into view");
  await page.getByRole("complementary", { name: "Details" }).getByText("s49-90").waitFor();
  // The focused row: its place, level, whether it is the selected one and open.
  const focused = () => page.evaluate(() => {
    const row = document.activeElement?.closest(".tree-row");
    return row && { k: Number(row.dataset.rowIndex), level: Number(row.getAttribute("aria-level")),
                    selected: row.classList.contains("selected"), expanded: row.getAttribute("aria-expanded") };
  });
  const focusMoves = (from) => page.waitForFunction((k) => {
    const row = document.activeElement?.closest(".tree-row");
    return row && Number(row.dataset.rowIndex) !== k && row.classList.contains("selected");
  }, from);
  await selected.focus();
  const start = await focused();
  assert.deepEqual([start.selected, start.level], [true, 4], "a query in a ×N row of a section of the view");
  await page.keyboard.press("ArrowDown");
  await focusMoves(start.k);
  assert.equal((await focused()).k, start.k + 1);
  await page.keyboard.press("ArrowUp");
  await focusMoves(start.k + 1);
  assert.equal((await focused()).k, start.k);
  await page.keyboard.press("ArrowLeft"); // a leaf: to the ×N row above it
  await focusMoves(start.k);
  const group = await focused();
  assert.deepEqual([group.level, group.expanded], [3, "true"]);
  await page.keyboard.press("ArrowLeft"); // an open row: closes
  await page.waitForFunction(() => document.activeElement?.closest(".tree-row")?.getAttribute("aria-expanded") === "false");
  await page.keyboard.press("ArrowRight");
  await page.waitForFunction(() => document.activeElement?.closest(".tree-row")?.getAttribute("aria-expanded") === "true");
  assert.equal((await focused()).k, group.k);
  // Scrolled to the end and back by flings: the rows drawn are those in view, each at its place.
  for (const to of ["end", "start"]) {
    await scroller.evaluate((el, where) => { el.scrollTop = where === "end" ? el.scrollHeight : 0; }, to);
    await page.waitForFunction((where) => {
      const el = document.querySelector(".tree-scroll");
      const rows = [...el.querySelectorAll(".tree-row")].map((r) => Number(r.dataset.rowIndex));
      const first = Math.floor(el.scrollTop / 24);
      return rows.includes(first) && rows.includes(Math.floor((el.scrollTop + el.clientHeight - 1) / 24)) &&
             (where === "start" ? first === 0 : el.scrollTop + el.clientHeight >= el.scrollHeight - 1);
    }, to);
    // Each row where its index puts it: 24 px a row from the top of the tree (rows stand in blocks).
    const places = await scroller.locator(".tree-row").evaluateAll((rows) => {
      const space = rows[0].closest(".tree-space").getBoundingClientRect().top;
      return rows.map((r) => [Number(r.dataset.rowIndex), Math.round(r.getBoundingClientRect().top - space)]);
    });
    assert.ok(places.length < 80, `${places.length} rows drawn`);
    for (const [k, top] of places) assert.equal(top, k * 24);
  }
  assert.equal(await scroller.locator(".tree-row").first().locator(".row-name").textContent(), "shop.views.report");
  // The focused row scrolled far out of range, its rows gone: the keys still walk from it.
  assert.equal(await page.evaluate(() => document.activeElement?.closest(".tree-row")), null);
  await page.keyboard.press("ArrowDown");
  await focusMoves(group.k);
  assert.equal((await focused()).k, group.k + 1);
  assert.deepEqual(browser.pageErrors, []);
});

// Its timing is e2e/trace_render.mjs's (run apart from the tests, on a release build).
test("5,000 spans: timeline and call tree drawn, and a snapshot that holds its 10 related traces", async () => {
  await open(trace(big.id, "tab=tree"));
  await page.locator(".tree-row").first().waitFor();
  await page.locator(".timeline path.lane").last().waitFor();
  assert.deepEqual(await page.locator(".lane-label").allTextContents(), ["view", "task.enqueue", "function", "sql", "template", "cache"]);
  assert.ok(await page.locator(".tree-row").count() < 80, "only the rows in view are drawn");
  await shoot("trace-5000");
  const file = await share(false);
  const { data } = unpack(readFileSync(file.path, "utf8"));
  assert.equal(Object.keys(data.traces).length, 11);
});
