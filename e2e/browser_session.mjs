// One headless Chromium with a fresh profile for a browser test file: its first page, the API
// requests the pages made and the errors they threw, screenshots in both themes, and the clean-up.
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { after, before } from "node:test";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { Agent } from "./agent.mjs";
import { launch } from "./first_render.mjs";

// Where a browser test file's screenshots go: QB_SCREENSHOTS, else build/screenshots.
export const shotsDir = process.env.QB_SCREENSHOTS ?? join(dirname(fileURLToPath(import.meta.url)), "..", "build", "screenshots");

// The agent of QB_AGENT, started for one browser test file. `serves(agent)` checks that it has what
// the file tests (its UI files, its routes): without them the file fails at once, saying what
// is `missing`.
export async function startAgent(serves, missing) {
  const binary = process.env.QB_AGENT;
  if (!binary) throw new Error("QB_AGENT names the agent to test");
  const agent = await new Agent(binary).start();
  if (!(await serves(agent))) {
    await agent.dispose();
    throw new Error(`the agent ${missing}: run scripts/ui and rebuild`);
  }
  return agent;
}

export async function browserSession(agent, shots, { clipboard = false } = {}) {
  mkdirSync(shots, { recursive: true });
  const profile = mkdtempSync(join(tmpdir(), "qb-chromium-"));
  const context = await launch(profile);
  if (clipboard) await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: agent.url });
  const apiRequests = [];
  const pageErrors = [];
  context.on("request", (r) => {
    if (new URL(r.url()).pathname.startsWith("/api/")) apiRequests.push({ url: r.url(), method: r.method(), headers: r.headers() });
  });
  const page = context.pages()[0] ?? (await context.newPage());
  page.on("pageerror", (e) => pageErrors.push(e.message));

  // The page (or another page `on` of the session) in light and dark, at 1440 px (the whole page
  // when `full`) and, when `narrow`, at 980 px where the sidebar is a drawer; then back to light at
  // 1440 px.
  async function shoot(name, { narrow = true, full = true, on = page } = {}) {
    for (const scheme of ["light", "dark"]) {
      await on.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
      for (const [width, height] of narrow ? [[1440, 900], [980, 800]] : [[1440, 900]]) {
        await on.setViewportSize({ width, height });
        await on.waitForTimeout(150);
        await on.screenshot({ path: join(shots, `${name}-${scheme}-${width}.png`), fullPage: full && width > 1000 });
      }
    }
    await on.emulateMedia({ colorScheme: "light", reducedMotion: "no-preference" });
    await on.setViewportSize({ width: 1440, height: 900 });
  }

  async function close() {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  }
  return { context, page, apiRequests, pageErrors, shoot, close };
}

// A wheel move over the page at (x, y), as a user's, returned once the page has had the event. The
// mouse hands the wheel to the browser and returns before the page sees it: a scroll the test makes
// next could otherwise come first, while what the wheel is meant to end (the console's restore of a
// list's place, which puts the page back every 100 ms) still runs and moves it back.
export async function wheelSeen(page, { x = 700, y = 300, dy = 1 } = {}) {
  await page.evaluate(() => {
    window.__qbWheelSeen = false;
    addEventListener("wheel", () => { window.__qbWheelSeen = true; }, { once: true, capture: true, passive: true });
  });
  await page.mouse.move(x, y);
  await page.mouse.wheel(0, dy);
  await page.waitForFunction(() => window.__qbWheelSeen);
}

// One session for the tests of a file: opened before them and handed to `use`, closed after them
// with the agent.
export function sessionForFile(agent, shots, options, use) {
  let session;
  before(async () => {
    session = await browserSession(agent, shots, options);
    use(session);
  });
  after(async () => {
    await session?.close();
    await agent.dispose();
  });
}
