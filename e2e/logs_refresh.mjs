// Times the busy Logs page: "Load older" until ROWS log records are listed (from the click to the
// frame that shows the new rows), then SECONDS of a 2 s auto-refresh while a request with four
// records arrives every second, counting the page's tasks over 50 ms (the browser's long tasks).
// Not a test: it prints figures.
//   node e2e/logs_refresh.mjs BINARY [ROWS] [SECONDS] [RUNS]
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { Agent } from "./agent.mjs";
import { launch } from "./first_render.mjs";
import { http } from "./fixtures.mjs";
import { manyBusyRequests } from "./list_fixtures.mjs";

const [binary, rowsArg = "1000", secondsArg = "10", runsArg = "3"] = process.argv.slice(2);
if (!binary) throw new Error("usage: node e2e/logs_refresh.mjs BINARY [ROWS] [SECONDS] [RUNS]");
const [wanted, seconds, runs] = [Number(rowsArg), Number(secondsArg), Number(runsArg)];
const agent = await new Agent(binary).start();
const profile = mkdtempSync(join(tmpdir(), "qb-chromium-"));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ROWS = 'main table[aria-label="Logs"] > tbody > tr[data-row]';
// A request that has just ended, with four records.
const loaded = Date.now();
let sent = 0;
function fresh() {
  const t = http({ route: "/fresh/{n}", path: `/fresh/${++sent}`, secondsAgo: 1 - (Date.now() - loaded) / 1000 });
  t.logs = [0, 1, 2, 3].map((k) => ({ ...t.logs[0], time: t.logs[0].time + k, message: `${t.logs[0].message} #${k}` }));
  return t;
}
try {
  // Four records per request, and a first page's worth more, so that older pages reach ROWS.
  await agent.send(manyBusyRequests(Math.ceil(wanted / 4) + 25), { perFrame: 250 });
  const context = await launch(profile);
  const page = context.pages()[0] ?? (await context.newPage());
  await page.addInitScript(() => {
    localStorage.setItem("quillbrook:refresh", "2000");
    window.__longTasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__longTasks.push({ at: e.startTime, ms: e.duration });
    }).observe({ type: "longtask", buffered: true });
  });
  for (let run = 1; run <= runs; run++) {
    await page.goto("about:blank");
    await page.goto(`${agent.url}/#/logs`);
    await page.waitForSelector(ROWS);
    // Each "Load older", from the click to the frame after its rows are in the page.
    const loads = [];
    while ((await page.locator(ROWS).count()) < wanted) {
      await page.getByRole("button", { name: "Load older logs", exact: true }).waitFor();
      loads.push(await page.evaluate((sel) => new Promise((resolve) => {
        const before = document.querySelectorAll(sel).length;
        const started = performance.now();
        const observer = new MutationObserver(() => {
          if (document.querySelectorAll(sel).length <= before) return;
          observer.disconnect();
          requestAnimationFrame(() => setTimeout(() => resolve(Math.round(performance.now() - started))));
        });
        observer.observe(document.querySelector("main"), { childList: true, subtree: true });
        [...document.querySelectorAll("button.load-more")].find((b) => b.textContent === "Load older logs").click();
      }), ROWS));
    }
    const shown = await page.locator(ROWS).count();
    // Steady refresh: a request arrives every second; the period's ticks show its records.
    const from = await page.evaluate(() => performance.now());
    const until = Date.now() + seconds * 1000;
    while (Date.now() < until) {
      await agent.send([fresh()], { wait: false });
      await sleep(1000);
    }
    const tasks = await page.evaluate((t0) => window.__longTasks.filter((t) => t.at >= t0).map((t) => Math.round(t.ms)), from);
    const grown = (await page.locator(ROWS).count()) - shown;
    console.log(`run ${run}: "Load older" to ${shown} rows: ${loads.join(", ")} ms (median ${median(loads)}, max ${Math.max(...loads)}); ` +
                `${seconds} s of 2 s refresh, ${grown} rows added: ${tasks.length} tasks over 50 ms` +
                (tasks.length ? ` (${tasks.join(", ")} ms, longest ${Math.max(...tasks)})` : ""));
  }
  await context.close();
} finally {
  await agent.dispose();
  rmSync(profile, { recursive: true, force: true });
}
