// A trace's snapshot file, downloaded through the trace page's share dialog, and what it holds.
import { join } from "node:path";
import { gunzipSync } from "node:zlib";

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
