import assert from "node:assert/strict";
import { test } from "node:test";
import { gunzipSync } from "node:zlib";
import { escapeHtml, gunzipBase64, gzipBase64, inlineUrls, snapshotFileName, snapshotHtml } from "../src/trace/snapshot";
import { NO_PLAN, readSnapshot, snapshotAnswer } from "../src/trace/snapshot-api";

test("the file name: slug of the trace name and the id's last 6 characters, in lower case", () => {
  const cases: [string, string, string][] = [
    ["GET /api/orders/{id}", "01J9ZX3K7M2Q8R4T6V0W7K2M9Q", "quillbrook-get-api-orders-id-7k2m9q.html"],
    ["", "01J9ZX3K7M2Q8R4T6V0W7K2M9Q", "quillbrook-trace-7k2m9q.html"],
    ["--==--", "ABCDEF", "quillbrook-trace-abcdef.html"],
    ["Ünïcödé task: send_mail!", "XXXXXX", "quillbrook-n-c-d-task-send-mail-xxxxxx.html"],
    ["a".repeat(80), "123456", `quillbrook-${"a".repeat(60)}-123456.html`],
    // Trimmed, then cut: a cut after a separator keeps its "-".
    [`${"b".repeat(59)}/x`, "123456", `quillbrook-${"b".repeat(59)}--123456.html`],
  ];
  for (const [name, id, file] of cases) assert.equal(snapshotFileName(name, id), file, name);
});

test("the title escapes ampersand, angle brackets and double quotes; nothing else in the head can close a tag", () => {
  assert.equal(escapeHtml(`GET /a?x="1"&y=<b></script>`), "GET /a?x=&#34;1&#34;&#38;y=&#60;b&#62;&#60;/script&#62;");
  const html = snapshotHtml(`"</script><script>alert(1)</script> · Quillbrook snapshot`, `data:image/svg+xml,%3Csvg"x`,
                            { data: "AAAA", css: "BBBB", js: "CCCC" });
  assert.equal(html.match(/<script/g)?.length, 2, "only the data element and the loader");
  assert.match(html, /<title>&#34;&#60;\/script&#62;&#60;script&#62;alert\(1\)&#60;\/script&#62; · Quillbrook snapshot<\/title>/);
  assert.match(html, /<link rel="icon" href="data:image\/svg\+xml,%3Csvg&#34;x">/);
  assert.match(html, /<script type="application\/json" id="quillbrook-snapshot">\{"data":"AAAA","css":"BBBB","js":"CCCC"\}<\/script>/);
  assert.match(html, /<body><div id="root"><\/div><\/body>/);
  assert.doesNotMatch(snapshotHtml("t", null, { data: "", css: "", js: "" }), /rel="icon"/);
});

test("the title shows a bidirectional control as its mark, as escaped text", () => {
  const html = snapshotHtml("GET /rlo/\u202Egnp.exe <b> · Quillbrook snapshot", null, { data: "", css: "", js: "" });
  assert.match(html, /<title>GET \/rlo\/&#60;U\+202E&#62;gnp\.exe &#60;b&#62; · Quillbrook snapshot<\/title>/);
  assert.doesNotMatch(html, /\u202E/);
});

test("texts go through gzip and base64 and come back", async () => {
  const text = `{"a":"ünïcödé ${"x".repeat(100_000)}"}`;
  const packed = await gzipBase64(text);
  assert.equal(gunzipSync(Buffer.from(packed, "base64")).toString("utf8"), text);
  assert.equal(await gunzipBase64(packed), text);
});

test("the stylesheet's url() references become data URLs with the type's parameters dropped", async () => {
  const css = `@font-face{src:url("./assets/a.woff2") format("woff2")}@font-face{src:url(./assets/a.woff2)}` +
              `.x{background:url('img/b.svg')}.y{background:url(data:image/png;base64,AA==)}`;
  const asked: string[] = [];
  const out = await inlineUrls(css, "http://127.0.0.1:9/quillbrook.min.css?v=1", async (url) => {
    asked.push(url);
    const type = url.endsWith(".woff2") ? "font/woff2" : "image/svg+xml; charset=utf-8";
    return new Response(new Uint8Array([1, 2, 3]), { headers: { "Content-Type": type } });
  });
  assert.deepEqual(asked.sort(), ["http://127.0.0.1:9/assets/a.woff2", "http://127.0.0.1:9/img/b.svg"]);
  assert.equal(out.match(/data:font\/woff2;base64,AQID/g)?.length, 2);
  assert.match(out, /url\("data:image\/svg\+xml;base64,AQID"\)/);
  assert.match(out, /url\(data:image\/png;base64,AA==\)/, "data URLs stay");
  await assert.rejects(inlineUrls(css, "http://127.0.0.1:9/", async () => new Response("", { status: 404 })));
});

test("an opened snapshot answers from its own data: documents, related traces, plans, and nothing else", () => {
  const snap = readSnapshot({
    agent: "0.1.1", created: 1, format: 1, root: "A", values: true,
    traces: { A: { id: "A" }, B: { id: "B" } },
    related: { A: { enqueued: [{ id: "B", name: "b" }], called_by: null }, B: {} },
    plans: { "A/s1": { plan: "Seq Scan" } },
  });
  assert.ok(snap);
  assert.deepEqual(snapshotAnswer(snap, "traces/A", {}), { id: "A" });
  assert.equal(snapshotAnswer(snap, "traces/C", {}), undefined);
  assert.deepEqual(snapshotAnswer(snap, "traces/A/related", {}), { enqueued: [{ id: "B", name: "b" }], called_by: null });
  assert.deepEqual(snapshotAnswer(snap, "traces/C/related", {}), {});
  assert.deepEqual(snapshotAnswer(snap, "explain", { trace: "A", span: "s1" }), { plan: "Seq Scan" });
  assert.equal(snapshotAnswer(snap, "explain", { trace: "A", span: "s2" }), undefined);
  assert.deepEqual(snapshotAnswer(snap, "traces", { ids: "B,C" }), { traces: [{ id: "B", name: "b" }], next: null });
  assert.deepEqual(snapshotAnswer(snap, "logs", { q: "x" }), { logs: [], next: null });
  assert.equal(snapshotAnswer(snap, "traces/summary", {}), undefined);
  assert.equal(readSnapshot({ traces: {} }), null, "no root: no snapshot");
  assert.equal(readSnapshot({ root: "A" })?.plans, undefined);
  assert.match(NO_PLAN, /EXPLAIN runs in the app/);
});
