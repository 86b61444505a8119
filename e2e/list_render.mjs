// Times the first render of the logs, SQL calls and services sections (from navigation start to
// their first row or box, Chromium's performance clock) on a store of N requests that each log,
// query, call other services and send a mail, beside the endpoints section measured in the same
// run, each by a fresh load of its page and when opened from another view of the loaded console;
// then the services diagram's layout of 5 apps and 30 systems. Not a test: it prints figures.
//   node e2e/list_render.mjs BINARY [N] [RUNS]
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Agent } from "./agent.mjs";
import { firstRenders, launch } from "./first_render.mjs";
import { manyBusyRequests, wideMap } from "./list_fixtures.mjs";

const [binary, n = "2000", runs = "5"] = process.argv.slice(2);
if (!binary) throw new Error("usage: node e2e/list_render.mjs BINARY [N] [RUNS]");
const agent = await new Agent(binary).start();
const profile = mkdtempSync(join(tmpdir(), "qb-chromium-"));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
try {
  const started = Date.now();
  await agent.send(manyBusyRequests(Number(n)), { perFrame: 250, maxTraces: Number(n) });
  console.log(`stored ${n} traces in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  const context = await launch(profile);
  const views = [["#/endpoints", "main table[aria-label=Groups] tbody tr"], ["#/logs", "main table[aria-label=Logs] tbody tr"],
                 ["#/calls/sql", "main table[aria-label=Database] tbody tr"], ["#/services", "main .map-host"]];
  let baseline = 0;
  for (const [fragment, selector] of views) {
    const times = await firstRenders(context, agent.url, Number(runs), fragment, selector);
    const m = median(times);
    if (!baseline) baseline = m;
    console.log(`first render of ${fragment} at ${n} traces: ${times.join(", ")} ms (median ${m} ms, ` +
                `${(m / baseline).toFixed(2)} × #/endpoints)`);
  }

  // The same views opened from another one inside the loaded console, as a click in the sidebar
  // does: from the change of the fragment to the first row or box.
  const inApp = await context.newPage();
  await inApp.goto(`${agent.url}/#/endpoints`);
  await inApp.waitForSelector(views[0][1]);
  for (const [fragment, selector] of views.slice(1)) {
    const times = [];
    for (let i = 0; i < Number(runs); i++) {
      await inApp.evaluate(() => (location.hash = "#/endpoints"));
      await inApp.waitForSelector(views[0][1]);
      times.push(await inApp.evaluate(([frag, sel]) => new Promise((resolve) => {
        const started = performance.now();
        const observer = new MutationObserver(() => {
          if (!document.querySelector(sel)) return;
          observer.disconnect();
          resolve(Math.round(performance.now() - started));
        });
        observer.observe(document.body, { childList: true, subtree: true });
        location.hash = frag;
      }), [fragment, selector]));
    }
    console.log(`${fragment} opened from #/endpoints at ${n} traces: ${times.join(", ")} ms (median ${median(times)} ms)`);
  }
  await inApp.close();

  // The layout alone, as the services view measures it, of a map of 5 apps and 30 systems.
  await agent.send(wideMap("five", 5, 30), { maxTraces: Number(n) + 5 });
  const page = await context.newPage();
  const layouts = [];
  for (let i = 0; i < Number(runs); i++) {
    await page.goto("about:blank");
    await page.goto(`${agent.url}/#/services?q=${encodeURIComponent("service:five*")}`);
    await page.waitForFunction(() => document.querySelectorAll(".map-app").length === 5 && document.querySelectorAll(".map-host").length === 30);
    const entries = await page.evaluate(() => performance.getEntriesByName("quillbrook:services-layout").map((e) => e.duration));
    layouts.push(Math.max(...entries));
  }
  console.log(`services layout of 5 apps and 30 systems: ${layouts.map((d) => d.toFixed(1)).join(", ")} ms ` +
              `(median ${median(layouts).toFixed(1)} ms)`);
  await context.close();
} finally {
  await agent.dispose();
  rmSync(profile, { recursive: true, force: true });
}
