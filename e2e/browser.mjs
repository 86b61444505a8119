// What the trace and widget browser tests share: Debian's Chromium on a fresh profile, the page's
// uncaught errors, and screenshots in both colour schemes.
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launch } from "./first_render.mjs";

export async function openBrowser(shots) {
  mkdirSync(shots, { recursive: true });
  const profile = mkdtempSync(join(tmpdir(), "qb-chromium-"));
  const context = await launch(profile);
  const page = context.pages()[0] ?? (await context.newPage());
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(e.message));
  return {
    context, page, pageErrors,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// One screenshot per colour scheme (and per size), motion reduced; back to light at 1440×900.
export async function shoot(page, dir, name, sizes = [{ width: 1440, height: 900 }]) {
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
    for (const size of sizes) {
      await page.setViewportSize(size);
      await page.waitForTimeout(200);
      await page.screenshot({ path: join(dir, `${name}-${scheme}${sizes.length > 1 ? `-${size.width}` : ""}.png`) });
    }
  }
  await page.emulateMedia({ colorScheme: "light", reducedMotion: "no-preference" });
  await page.setViewportSize({ width: 1440, height: 900 });
}
