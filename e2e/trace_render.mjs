// Times the trace page on a 5,000-span trace: from the document's arrival to its timeline and call
// tree painted (Chromium's performance timing), beside the N+1 trace of a few dozen spans as the
// baseline; the long tasks (over 50 ms, Chromium's 'longtask' entries) while the call tree is
// scrolled by the wheel, notch by notch and in flings, and in 10 s of reading down the tree (with
// the frames over 50 ms); the time from a click on a chevron to the
// next frame for closing and opening the root, a section and a "×N" row; then the snapshot of the
// big trace with its 10 related traces (build time from the click to the download, and the file's
// size); and the gzipped size of widget.min.js. Not a test:
// it prints figures. Run it on a release build:
//   node e2e/trace_render.mjs BINARY [RUNS] [CPU_SLOWDOWN]
import { mkdtempSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { gzipSync } from "node:zlib";
import { Agent } from "./agent.mjs";
import { browserSession } from "./browser_session.mjs";
import { downloadSnapshot } from "./snapshot_file.mjs";
import { bigRequest, nPlusOne, receiptTask } from "./trace_fixtures.mjs";

const [binary, runsText = "5", slowText = "1"] = process.argv.slice(2);
if (!binary) throw new Error("usage: node e2e/trace_render.mjs BINARY [RUNS] [CPU_SLOWDOWN]");
const runs = Number(runsText);
const slowdown = Number(slowText);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const agent = await new Agent(binary).start();
const downloads = mkdtempSync(join(tmpdir(), "qb-downloads-"));
let browser;
try {
  const taskIds = Array.from({ length: 10 }, (_, i) => `big-${i}`);
  const big = bigRequest({ taskIds });
  const small = nPlusOne({ taskId: "receipt" });
  await agent.send([big, small, receiptTask({ taskId: "receipt" }), ...taskIds.map((taskId, i) => receiptTask({ taskId, secondsAgo: 70 - i }))]);
  browser = await browserSession(agent, downloads);
  const { page } = browser;
  if (slowdown > 1) {
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Emulation.setCPUThrottlingRate", { rate: slowdown });
  }

  // The page's main-thread tasks while `run` runs, by the CPU time each took (trace events' thread
  // duration): on a loaded machine a task's wall time holds the time it waited for a core, so this
  // tells the page's own work apart from the machine's load.
  const cdp = await page.context().newCDPSession(page);
  const cpuTasks = async (run) => {
    const events = [];
    const collect = (d) => events.push(...d.value);
    cdp.on("Tracing.dataCollected", collect);
    const done = new Promise((r) => cdp.once("Tracing.tracingComplete", r));
    await cdp.send("Tracing.start", { categories: "disabled-by-default-devtools.timeline", transferMode: "ReportEvents" });
    await run();
    await cdp.send("Tracing.end");
    await done;
    cdp.off("Tracing.dataCollected", collect);
    const main = new Set(events.filter((e) => e.name === "thread_name" && e.args?.name === "CrRendererMain").map((e) => `${e.pid}:${e.tid}`));
    return events.filter((e) => e.ph === "X" && e.name === "RunTask" && main.has(`${e.pid}:${e.tid}`) && e.tdur !== undefined)
      .map((e) => e.tdur / 1000);
  };

  // Milliseconds from the document's arrival to the painted timeline and tree, `runs` times.
  const renders = async (id) => {
    const times = [];
    for (let i = 0; i < runs; i++) {
      await page.goto("about:blank");
      await page.goto(`${agent.url}/#/t/${id}?tab=tree`);
      await page.waitForFunction(() => performance.getEntriesByName("qb:trace-render").length > 0, null, { timeout: 60000 });
      const drawn = await page.evaluate(() => document.querySelectorAll(".tree-row").length > 0 && document.querySelectorAll(".timeline path.lane").length > 0);
      if (!drawn) throw new Error("measured before the tree and timeline were drawn");
      times.push(Math.round(await page.evaluate(() => performance.getEntriesByName("qb:trace-render")[0].duration)));
    }
    return times;
  };
  const base = await renders(small.id);
  const bigTimes = await renders(big.id);
  const spans = small.spans.length;
  console.log(`CPU slowdown ${slowdown}×, ${runs} runs each`);
  console.log(`baseline: N+1 trace of ${spans} spans, document to painted timeline and tree: ${base.join(", ")} ms`);
  console.log(`5,000-span trace, document to painted timeline and tree: ${bigTimes.join(", ")} ms` +
              ` (median ${median(bigTimes)} ms, ${(median(bigTimes) / Math.max(1, median(base))).toFixed(1)}× the baseline)`);

  // Scrolling: the wheel over the tree, one event a frame, in two ways: notches of 100 px (a mouse
  // wheel) over the first 20,000 px and back, and flings of 960 px (40 rows: every row in view is
  // new each frame) to the end and back; every long task the page ran meanwhile.
  const scrolls = { wheel: [], fling: [] };
  for (let i = 0; i < runs; i++) {
    for (const [way, step] of [["wheel", 100], ["fling", 960]]) {
      await page.goto("about:blank");
      await page.goto(`${agent.url}/#/t/${big.id}?tab=tree`);
      await page.waitForFunction(() => performance.getEntriesByName("qb:trace-render").length > 0, null, { timeout: 60000 });
      // The tree fills the window's height below its head, so the wheel scrolls the tree, not the page.
      await page.locator(".tree-scroll").evaluate((el) => el.scrollIntoView({ block: "end" }));
      await page.waitForTimeout(300);
      await page.evaluate(() => {
        window.__qbLong = [];
        new PerformanceObserver((list) => window.__qbLong.push(...list.getEntries().map((e) => e.duration))).observe({ type: "longtask" });
      });
      const box = await page.locator(".tree-scroll").boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      const length = Math.min(way === "wheel" ? 20_000 : Infinity, await page.locator(".tree-scroll").evaluate((el) => el.scrollHeight));
      const notches = Math.ceil(length / step);
      const cpu = await cpuTasks(async () => {
        for (const dy of [step, -step]) {
          for (let k = 0; k < notches; k++) {
            await page.mouse.wheel(0, dy);
            await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
          }
        }
        await page.waitForTimeout(200);
      });
      scrolls[way].push({ events: notches * 2, long: await page.evaluate(() => window.__qbLong.map(Math.round)), cpu });
    }
  }
  for (const way of ["wheel", "fling"]) {
    const worst = scrolls[way].map((s) => (s.long.length ? Math.max(...s.long) : 0));
    const counts = scrolls[way].map((s) => s.long.length);
    const cpuLong = scrolls[way].map((s) => s.cpu.filter((d) => d > 50).length);
    const cpuWorst = scrolls[way].map((s) => Math.round(Math.max(0, ...s.cpu)));
    const cpuMedian = scrolls[way].map((s) => median(s.cpu.filter((d) => d >= 1)) ?? 0);
    console.log(`5,000-span call tree, ${way}, by CPU time: tasks over 50 ms per run ${cpuLong.join(", ")}; longest ${cpuWorst.join(", ")} ms;` +
                ` median task of 1 ms or more ${cpuMedian.map((d) => d.toFixed(1)).join(", ")} ms`);
    console.log(`5,000-span call tree, ${way} (${scrolls[way][0].events} events a run): long tasks per run ` +
                scrolls[way].map((s) => `[${s.long.join(", ")}]`).join(" ") +
                ` (median count ${median(counts)}, median of the longest ${median(worst)} ms)`);
  }

  // Ten seconds of wheel scrolling as a person skims down the tree: a 100 px notch every 50 ms (a
  // wheel turned fast and steadily, 2,000 px a second), back up at the end; the long tasks (over
  // 50 ms) and the frames that took over 50 ms meanwhile. The notches keep their pace whatever the
  // page's frame rate, so the same scroll is measured on every machine and build.
  const tenSeconds = [];
  for (let i = 0; i < runs; i++) {
    await page.goto("about:blank");
    await page.goto(`${agent.url}/#/t/${big.id}?tab=tree`);
    await page.waitForFunction(() => performance.getEntriesByName("qb:trace-render").length > 0, null, { timeout: 60000 });
    await page.locator(".tree-scroll").evaluate((el) => el.scrollIntoView({ block: "end" }));
    await page.waitForTimeout(300);
    const box = await page.locator(".tree-scroll").boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.evaluate(() => {
      window.__qbLong = [];
      window.__qbFrames = [];
      new PerformanceObserver((list) => window.__qbLong.push(...list.getEntries().map((e) => e.duration))).observe({ type: "longtask" });
      let last = performance.now();
      const tick = (now) => {
        window.__qbFrames.push(now - last);
        last = now;
        if (!window.__qbStop) requestAnimationFrame(tick);
      };
      window.__qbStop = false;
      requestAnimationFrame(tick);
    });
    const started = Date.now();
    let dy = 100;
    for (let notch = 1; Date.now() - started < 10_000; notch++) {
      await page.mouse.wheel(0, dy);
      const [top, end] = await page.locator(".tree-scroll").evaluate((el) => [el.scrollTop, el.scrollHeight - el.clientHeight]);
      if (top >= end - 1) dy = -100;
      else if (top <= 0) dy = 100;
      const wait = started + notch * 50 - Date.now();
      if (wait > 0) await new Promise((r) => setTimeout(r, wait));
    }
    await page.waitForTimeout(200);
    tenSeconds.push(await page.evaluate(() => {
      window.__qbStop = true;
      return { long: window.__qbLong.map(Math.round), frames: window.__qbFrames.length, slowFrames: window.__qbFrames.filter((d) => d > 50).length };
    }));
  }
  console.log(`5,000-span call tree, 10 s wheel scroll (20 notches a second): tasks over 50 ms per run ${tenSeconds.map((r) => r.long.length).join(", ")}` +
              ` (median ${median(tenSeconds.map((r) => r.long.length))}; longest ${tenSeconds.map((r) => Math.max(0, ...r.long)).join(", ")} ms);` +
              ` frames over 50 ms ${tenSeconds.map((r) => `${r.slowFrames} of ${r.frames}`).join(", ")}`);

  // Opening nodes: each click on a chevron timed to the next frame after it (rendered, laid out).
  const opens = { root: [], section: [], group: [] };
  const closes = { root: [], section: [], group: [] };
  for (let i = 0; i < runs; i++) {
    await page.goto("about:blank");
    await page.goto(`${agent.url}/#/t/${big.id}?tab=tree`);
    await page.waitForFunction(() => performance.getEntriesByName("qb:trace-render").length > 0, null, { timeout: 60000 });
    const click = (name) => page.evaluate((n) => {
      const row = [...document.querySelectorAll(".tree-row")].find((r) => r.querySelector(".row-name")?.textContent === n ||
                                                                          r.querySelector(".row-count")?.textContent === n);
      const chevron = row?.querySelector(".chevron");
      if (!chevron) throw new Error(`no row ${n} with a chevron`);
      const t0 = performance.now();
      chevron.click();
      return new Promise((r) => requestAnimationFrame(() => setTimeout(() => r(performance.now() - t0), 0)));
    }, name);
    // Close and open the ×N row first (it starts closed), then the section, then the root.
    const group = await page.locator(".tree-row .row-count").first().textContent();
    opens.group.push(Math.round(await click(group)));
    closes.group.push(Math.round(await click(group)));
    for (const [key, name] of [["section", "build_section_0"], ["root", "shop.views.report"]]) {
      closes[key].push(Math.round(await click(name)));
      opens[key].push(Math.round(await click(name)));
    }
  }
  for (const key of ["root", "section", "group"]) {
    console.log(`5,000-span call tree, ${key}: opened in ${opens[key].join(", ")} ms (median ${median(opens[key])}),` +
                ` closed in ${closes[key].join(", ")} ms (median ${median(closes[key])})`);
  }
  // The three figures with targets for a slower machine (at 4×: at most 5 tasks over 50 ms in the
  // 10 s scroll, first paint under 1 s, a node opened under 150 ms).
  const slowestOpen = Math.max(...["root", "section", "group"].map((k) => median(opens[k])));
  console.log(`summary at ${slowdown}×: 10 s wheel scroll, tasks over 50 ms (median) ${median(tenSeconds.map((r) => r.long.length))};` +
              ` first paint (median) ${median(bigTimes)} ms; opening a node (slowest median) ${slowestOpen} ms`);

  const builds = [];
  let size = 0;
  for (let i = 0; i < Math.min(runs, 3); i++) {
    await page.goto("about:blank");
    await page.goto(`${agent.url}/#/t/${big.id}`);
    await page.locator(".trace-tabs").waitFor();
    const file = await downloadSnapshot(page, downloads, false);
    builds.push(file.ms);
    size = statSync(file.path).size;
    rmSync(file.path);
  }
  console.log(`snapshot of the 5,000-span trace with its 10 related traces: built in ${builds.join(", ")} ms, ${(size / 1024).toFixed(0)} KB`);

  const widget = Buffer.from(await (await fetch(`${agent.url}/widget.min.js`)).arrayBuffer());
  console.log(`widget.min.js: ${widget.length} bytes, ${gzipSync(widget, { level: 9 }).length} bytes gzipped (-9), ` +
              `${gzipSync(widget).length} bytes at the default level`);
} finally {
  await browser?.close();
  await agent.dispose();
  rmSync(downloads, { recursive: true, force: true });
}
