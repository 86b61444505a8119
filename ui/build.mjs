// Builds the console's 15 files into one folder: the page, its script and stylesheet (named with a
// content hash through "?v="), the widget script and the eleven font files. Usage: node build.mjs OUTDIR
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { gzipSync } from "node:zlib";
import * as esbuild from "esbuild";

const here = dirname(fileURLToPath(import.meta.url));
const out = resolve(process.argv[2] ?? join(here, "dist"));

// The subsets each family ships; a page written in another script falls back to system fonts.
const fonts = [
  { family: "sans", pkg: "@fontsource-variable/geist", prefix: "geist",
    subsets: ["cyrillic-ext", "cyrillic", "latin-ext", "latin", "vietnamese"] },
  { family: "mono", pkg: "@fontsource-variable/geist-mono", prefix: "geist-mono",
    subsets: ["cyrillic-ext", "cyrillic", "latin-ext", "latin", "symbols2", "vietnamese"] },
];
// Gzipped bytes each file may take: the console has to open fast on a slow laptop too.
const budgets = { "quillbrook.min.js": 100 * 1024, "quillbrook.min.css": 20 * 1024, "widget.min.js": 15 * 1024 };

const hash10 = (bytes) => createHash("sha256").update(bytes).digest("hex").slice(0, 10);

// One @font-face per subset, with the package's own unicode-range so that a page usually loads
// only the Latin files.
function fontFaces() {
  const faces = [];
  for (const f of fonts) {
    const css = readFileSync(join(here, "node_modules", f.pkg, "index.css"), "utf8");
    for (const subset of f.subsets) {
      const block = css.split("@font-face").find((b) => b.includes(`${f.prefix}-${subset}-wght-normal.woff2`));
      const range = block && /unicode-range:\s*([^;]+);/.exec(block);
      if (!range) throw new Error(`${f.pkg}: no ${subset} subset`);
      faces.push(`@font-face{font-family:"qb-${f.family}";font-style:normal;font-display:swap;font-weight:100 900;` +
        `src:url("./assets/${f.family}-${subset}.woff2") format("woff2");unicode-range:${range[1].trim()}}`);
    }
  }
  return faces.join("\n");
}

async function bundle(entry, options = {}) {
  const result = await esbuild.build({
    entryPoints: [join(here, entry)],
    bundle: true,
    minify: true,
    write: false,
    metafile: true,
    legalComments: "none",
    target: ["chrome100", "firefox100", "safari15"],
    logLevel: "warning",
    ...options,
  });
  return result.outputFiles[0].contents;
}

mkdirSync(join(out, "assets"), { recursive: true });

const files = {};
files["quillbrook.min.js"] = await bundle("src/main.tsx", {
  format: "esm", jsx: "automatic", jsxImportSource: "preact", outfile: "quillbrook.min.js",
});
const css = Buffer.from(fontFaces() + "\n" + Buffer.from(await bundle("src/styles/index.css", {
  outfile: "quillbrook.min.css", loader: { ".css": "css" },
})).toString("utf8"));
files["quillbrook.min.css"] = css;
files["widget.min.js"] = await bundle("widget/widget.ts", { format: "iife", outfile: "widget.min.js" });
for (const f of fonts) {
  for (const subset of f.subsets) {
    files[`assets/${f.family}-${subset}.woff2`] =
      readFileSync(join(here, "node_modules", f.pkg, "files", `${f.prefix}-${subset}-wght-normal.woff2`));
  }
}
const icon = readFileSync(join(here, "src", "icon.svg"), "utf8").replace(/\s+/g, " ").trim();
files["index.html"] = Buffer.from(
  `<!doctype html><html lang="en"><head><meta charset="utf-8">` +
  `<meta name="viewport" content="width=device-width,initial-scale=1">` +
  `<title>Quillbrook</title>` +
  `<link rel="icon" href="data:image/svg+xml,${encodeURIComponent(icon)}">` +
  `<link rel="stylesheet" href="./quillbrook.min.css?v=${hash10(files["quillbrook.min.css"])}">` +
  `<script type="module" src="./quillbrook.min.js?v=${hash10(files["quillbrook.min.js"])}"></script>` +
  `</head><body><div id="root"></div></body></html>\n`);

// Only changed files are written and stale ones removed, so that the program's build embeds again
// only when the UI changed.
for (const [name, bytes] of Object.entries(files)) {
  const path = join(out, name);
  if (!existsSync(path) || !readFileSync(path).equals(Buffer.from(bytes))) writeFileSync(path, bytes);
}
for (const dir of ["", "assets"]) {
  for (const entry of readdirSync(join(out, dir), { withFileTypes: true })) {
    const name = dir ? `${dir}/${entry.name}` : entry.name;
    if (!(name in files) && !(entry.isDirectory() && name === "assets")) rmSync(join(out, name), { recursive: true, force: true });
  }
}

let over = false;
for (const [name, limit] of Object.entries(budgets)) {
  const size = gzipSync(files[name], { level: 9 }).length;
  over ||= size > limit;
  console.log(`ui: ${name} ${(files[name].length / 1024).toFixed(1)} KB, ${(size / 1024).toFixed(1)} KB gzipped` +
    (size > limit ? ` (over its ${limit / 1024} KB budget)` : ""));
}
const count = readdirSync(out).length - 1 + readdirSync(join(out, "assets")).length;
if (count !== 15) throw new Error(`ui: built ${count} files, expected 15`);
if (over) process.exit(1);
