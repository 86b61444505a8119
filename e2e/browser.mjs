// What the trace and widget browser tests (and the trace page's timing script) share: Debian's
// Chromium on a fresh profile, the page's uncaught errors, screenshots in both colour schemes, and
// a trace's snapshot file downloaded through the share dialog.
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { gunzipSync } from "node:zlib";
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

// Downloads the open trace page's snapshot through "Share" into `dir`; `ms` is the time from the
// click on "Download snapshot" to the download.
export async function downloadSnapshot(page, dir, values) {
  await page.getByRole("button", { name: "Share" }).click();
  const dialog = page.getByRole("dialog", { name: "Share this trace" });
  await dialog.getByText("Download it as one HTML file, with the traces linked to it.", { exact: false }).waitFor();
  if (values) await dialog.getByLabel(/Include values/).check();
  const started = Date.now();
  const [download] = await Promise.all([page.waitForEvent("download"), dialog.getByRole("button", { name: "Download snapshot" }).click()]);
  const ms = Date.now() - started;
  const path = join(dir, download.suggestedFilename());
  await download.saveAs(path);
  await dialog.waitFor({ state: "detached" });
  return { name: download.suggestedFilename(), path, ms };
}

// The snapshot object inside a downloaded file, with the file's stylesheet and script.
export function unpackSnapshot(html) {
  const json = /<script type="application\/json" id="quillbrook-snapshot">([^<]*)<\/script>/.exec(html);
  if (!json) throw new Error("the file holds no snapshot element");
  const packed = JSON.parse(json[1]);
  const text = (b64) => gunzipSync(Buffer.from(b64, "base64")).toString("utf8");
  return { data: JSON.parse(text(packed.data)), css: text(packed.css), js: text(packed.js) };
}
