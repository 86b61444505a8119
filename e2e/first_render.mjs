// Times the first render of the endpoints section (from navigation start to its first table row,
// Chromium's performance clock) on a store of N plain requests. Not a test: it prints figures.
//   node e2e/first_render.mjs BINARY N [RUNS]
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { Agent } from "./agent.mjs";
import { manyRequests } from "./fixtures.mjs";

// Milliseconds from navigation start to the first element that `selector` finds (by default the
// first row of the endpoints table), `runs` times, each a fresh load of the fragment.
export async function firstRenders(context, url, runs = 3, fragment = "#/endpoints", selector = "main table tbody tr") {
  const page = await context.newPage();
  await page.addInitScript((sel) => {
    new MutationObserver((_, observer) => {
      if (document.querySelector(sel)) {
        window.__qbFirstRows = performance.now();
        observer.disconnect();
      }
    }).observe(document, { childList: true, subtree: true });
  }, selector);
  const times = [];
  for (let i = 0; i < runs; i++) {
    await page.goto("about:blank");
    await page.goto(`${url}/${fragment}`);
    await page.waitForFunction(() => window.__qbFirstRows !== undefined, null, { timeout: 60000 });
    times.push(Math.round(await page.evaluate(() => window.__qbFirstRows)));
  }
  await page.close();
  return times;
}

export function launch(profile) {
  return chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium", headless: true, viewport: { width: 1440, height: 900 },
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--no-first-run",
           "--disable-component-update", "--disable-sync"],
  });
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const [binary, n = "2000", runs = "3"] = process.argv.slice(2);
  const agent = await new Agent(binary).start();
  const profile = mkdtempSync(join(tmpdir(), "qb-chromium-"));
  try {
    const started = Date.now();
    await agent.send(manyRequests(Number(n)), { perFrame: 1000, maxTraces: Math.max(2000, Number(n)) });
    console.log(`stored ${n} traces in ${((Date.now() - started) / 1000).toFixed(1)} s`);
    const context = await launch(profile);
    const times = await firstRenders(context, agent.url, Number(runs));
    console.log(`first render of #/endpoints at ${n} traces: ${times.join(", ")} ms`);
    await context.close();
  } finally {
    await agent.dispose();
    rmSync(profile, { recursive: true, force: true });
  }
}
