// Values that try to deceive the reader, in Debian's Chromium against the real agent: a trace whose
// path, name, app, logger and log message hold the right-to-left override U+202E. The list, the trace
// page, the snapshot file and the in-page widget show the control as a visible mark, never
// obeyed, and a click on the value still searches for the value as stored.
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

before(async () => {
  await agent.send([trace]);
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
  const name = page.locator(".map-app .app-name");
  await name.waitFor();
  assertMarked(await shown(name), SERVICE, "the app's box");
  assert.equal(await name.locator(".bidi-mark").evaluate((m) => m.tagName), "tspan");
  assert.equal(await page.locator(".map-app title").textContent(), SERVICE.replaceAll(RLO, MARK));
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
