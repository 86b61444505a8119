// A trace as one HTML file that opens without the agent: the snapshot's data, the console's
// stylesheet (fonts inlined as data URLs) and its script, each gzipped and base64-encoded into one
// JSON element, unpacked by a small module script when the file opens.
import { ApiError, getJson } from "../api";
import { markBidi } from "../bidi";
import { obj, str } from "./doc";

// The title's text as HTML: the four characters that could end it or an attribute as numeric
// character references.
export const escapeHtml = (text: string) =>
  text.replace(/[&<>"]/g, (c) => `&#${c.charCodeAt(0)};`);

// quillbrook-{slug}-{tail}.html: the name in lower case with every run of other characters than
// a-z and 0-9 as one "-", trimmed, at most 60 characters ("trace" when nothing is left), and the
// last 6 characters of the id in lower case.
export function snapshotFileName(name: string, id: string): string {
  const slug = name.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-+|-+$/g, "").slice(0, 60) || "trace";
  return `quillbrook-${slug}-${id.slice(-6).toLowerCase()}.html`;
}

// Unpacks the three texts, sets the snapshot's data, then adds the stylesheet and runs the script.
export const LOADER =
  `const o=JSON.parse(document.getElementById("quillbrook-snapshot").textContent);` +
  `const unpack=b=>{const s=atob(b),u=new Uint8Array(s.length);for(let i=0;i<s.length;i++)u[i]=s.charCodeAt(i);` +
  `return new Response(new Blob([u]).stream().pipeThrough(new DecompressionStream("gzip"))).text()};` +
  `const [d,c,j]=await Promise.all([unpack(o.data),unpack(o.css),unpack(o.js)]);` +
  `window.__QUILLBROOK_SNAPSHOT__=JSON.parse(d);` +
  `const st=document.createElement("style");st.textContent=c;document.head.append(st);` +
  `const sc=document.createElement("script");sc.type="module";sc.textContent=j;document.body.append(sc);`;

export interface Packed {
  data: string;
  css: string;
  js: string;
}

export function snapshotHtml(title: string, icon: string | null, packed: Packed): string {
  // Base64 holds no character that could close the element; the JSON is written as it is.
  return `<!doctype html><html lang="en"><head><meta charset="utf-8">` +
    `<meta name="viewport" content="width=device-width,initial-scale=1">` +
    `<title>${escapeHtml(markBidi(title))}</title>` +
    (icon ? `<link rel="icon" href="${escapeHtml(icon)}">` : "") +
    `<script type="application/json" id="quillbrook-snapshot">${JSON.stringify(packed)}</script>` +
    `<script type="module">${LOADER}</script>` +
    `</head><body><div id="root"></div></body></html>\n`;
}

async function base64(blob: Blob): Promise<string> {
  const bytes = new Uint8Array(await blob.arrayBuffer());
  let bin = "";
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}

export async function gzipBase64(text: string): Promise<string> {
  const zipped = await new Response(new Blob([text]).stream().pipeThrough(new CompressionStream("gzip"))).blob();
  return base64(zipped);
}

export async function gunzipBase64(b64: string): Promise<string> {
  const bin = atob(b64);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return new Response(new Blob([bytes]).stream().pipeThrough(new DecompressionStream("gzip"))).text();
}

// Every url(...) of the stylesheet as a data URL of the fetched file, with its Content-Type
// without parameters.
export async function inlineUrls(css: string, base: string, fetchFile: (url: string) => Promise<Response>): Promise<string> {
  const found = new Map<string, string>();
  for (const m of css.matchAll(/url\(\s*(["']?)([^"')]+)\1\s*\)/g)) {
    if (!m[2].startsWith("data:")) found.set(m[2], "");
  }
  await Promise.all([...found.keys()].map(async (ref) => {
    const response = await fetchFile(new URL(ref, base).toString());
    if (!response.ok) throw new Error(`${ref}: HTTP ${response.status}`);
    const type = (response.headers.get("Content-Type") ?? "application/octet-stream").split(";")[0].trim();
    found.set(ref, `data:${type};base64,${await base64(await response.blob())}`);
  }));
  return css.replace(/url\(\s*(["']?)([^"')]+)\1\s*\)/g, (all, _q, ref: string) => {
    const data = found.get(ref);
    return data ? `url("${data}")` : all;
  });
}

export const NO_TRACE = "This trace is no longer stored.";
export const NO_ASSETS = "the console's script or stylesheet is missing from this page";

// The page's own script, stylesheet and icon.
function pageAssets(): { js: string; css: string; icon: string | null } {
  const js = [...document.querySelectorAll<HTMLScriptElement>("script[src]")].find((s) => /quillbrook\.min\.js/.test(s.src));
  const css = [...document.querySelectorAll<HTMLLinkElement>("link[rel=stylesheet]")].find((l) => /quillbrook\.min\.css/.test(l.href));
  if (!js || !css) throw new Error(NO_ASSETS);
  const icon = document.querySelector<HTMLLinkElement>("link[rel~=icon]")?.getAttribute("href") ?? null;
  return { js: js.src, css: css.href, icon };
}

export interface Built {
  fileName: string;
  html: string;
}

// Reads the snapshot and builds the file. With values its plans are empty: the agent has no explain
// path to read them from.
export async function buildSnapshot(id: string, values: boolean): Promise<Built> {
  let snap: Record<string, unknown>;
  try {
    snap = await getJson<Record<string, unknown>>(`snapshot/${encodeURIComponent(id)}`, { values: values ? "1" : "0" });
  } catch (e) {
    if (e instanceof ApiError && e.kind === "notfound") throw new Error(NO_TRACE);
    throw e;
  }
  const doc = obj(obj(snap.traces)[id]);
  if (!Object.keys(doc).length) throw new Error(NO_TRACE);
  if (values) snap.plans = {};
  const assets = pageAssets();
  const fetchText = async (url: string) => {
    const r = await fetch(url);
    if (!r.ok) throw new Error(NO_ASSETS);
    return r.text();
  };
  const [js, css] = await Promise.all([fetchText(assets.js), fetchText(assets.css)]);
  const inlined = await inlineUrls(css, assets.css, (url) => fetch(url));
  const [data, cssPacked, jsPacked] = await Promise.all([gzipBase64(JSON.stringify(snap)), gzipBase64(inlined), gzipBase64(js)]);
  const name = str(doc.name);
  return {
    fileName: snapshotFileName(name, id),
    html: snapshotHtml(`${name} · Quillbrook snapshot`, assets.icon, { data, css: cssPacked, js: jsPacked }),
  };
}

export function download(built: Built) {
  const url = URL.createObjectURL(new Blob([built.html], { type: "text/html" }));
  const a = document.createElement("a");
  a.href = url;
  a.download = built.fileName;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}
