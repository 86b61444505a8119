// Real OpenTelemetry exporters against the running agent: the protobuf and the JSON OTLP/HTTP
// exporters, each with and without gzip, send the same request trace (a server span with SQL, an
// outgoing HTTP call carrying a secret query parameter, Redis, and an exception). After the sweep
// each trace must be stored analysed, and alike whatever the encoding.
//
// Run by ctest with the agent binary in QB_AGENT: node --test e2e/otlp_exporters.test.mjs

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { SpanKind, SpanStatusCode, context, trace } from '@opentelemetry/api';
import { defaultResource, resourceFromAttributes } from '@opentelemetry/resources';
import { BasicTracerProvider, SimpleSpanProcessor } from '@opentelemetry/sdk-trace-base';
import { OTLPTraceExporter as ProtoExporter } from '@opentelemetry/exporter-trace-otlp-proto';
import { OTLPTraceExporter as JsonExporter } from '@opentelemetry/exporter-trace-otlp-http';

const agentBinary = process.env.QB_AGENT;
let agent;
let scratch;
let otlpUrl;
let consoleUrl;

// Starts the agent on free loopback ports and reads its addresses from the banner.
before(async () => {
  assert.ok(agentBinary, 'QB_AGENT names the agent binary');
  scratch = mkdtempSync(path.join(tmpdir(), 'qb-e2e-otlp-'));
  agent = spawn(agentBinary, ['--dir', path.join(scratch, 'store'), '--otlp', '127.0.0.1:0', '--serve', '127.0.0.1:0'], {
    env: { ...process.env, TMPDIR: scratch },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let banner = '';
  agent.stderr.on('data', (chunk) => process.stderr.write(chunk));
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no banner: ${banner}`)), 20_000);
    agent.stdout.on('data', (chunk) => {
      banner += chunk;
      if (banner.includes('Ctrl-C stops it')) {
        clearTimeout(timer);
        resolve();
      }
    });
    agent.on('exit', (code) => reject(new Error(`the agent ended with ${code}: ${banner}`)));
  });
  otlpUrl = banner.match(/ {2}otlp +(\S+)/)[1];
  consoleUrl = banner.match(/ {2}console +(\S+)/)[1];
});

after(async () => {
  if (agent && agent.exitCode === null) {
    const ended = new Promise((resolve) => agent.on('exit', resolve));
    agent.kill('SIGTERM');
    await ended;
  }
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

// The document id the agent gives a trace: the low 64 bits of the trace id and the root span id,
// as 26 characters of Crockford base32.
function documentId(traceId, spanId) {
  let v = (BigInt(`0x${traceId.slice(16)}`) << 64n) | BigInt(`0x${spanId}`);
  const alphabet = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';
  let out = '';
  for (let i = 0; i < 26; i++) {
    out = alphabet[Number(v & 31n)] + out;
    v >>= 5n;
  }
  return out;
}

const t0 = Date.now() - 60_000;  // milliseconds; every span has fixed times from here

// One request trace, exported through `exporter` under its own service name.
async function exportRequestTrace(exporter, service) {
  const provider = new BasicTracerProvider({
    resource: defaultResource().merge(resourceFromAttributes({ 'service.name': service, 'service.version': '1.4.2' })),
    spanProcessors: [new SimpleSpanProcessor(exporter)],
  });
  const tracer = provider.getTracer('e2e.shop', '1.0.0');
  const server = tracer.startSpan('GET /orders/:id', {
    kind: SpanKind.SERVER,
    startTime: t0,
    attributes: {
      'http.request.method': 'GET',
      'http.route': '/orders/{id}',
      'url.path': '/orders/42',
      'http.response.status_code': 200,
      'enduser.id': 'u-7',
    },
  });
  const inside = trace.setSpan(context.active(), server);
  const child = (name, start, ms, attributes) => {
    const span = tracer.startSpan(name, { kind: SpanKind.CLIENT, startTime: t0 + start, attributes }, inside);
    span.end(t0 + start + ms);
  };
  for (let i = 0; i < 4; i++) {
    child('SELECT shop.order_items', 10 + 10 * i, 8, {
      'db.system': 'postgresql',
      'db.name': 'shop',
      'db.statement': 'SELECT id, sku FROM order_items WHERE order_id = $1',
      'db.query.parameter.0': String(40 + i),
      'code.filepath': 'shop/views.py',
      'code.lineno': 88,
      'code.function': 'order_detail',
    });
  }
  child('GET', 60, 20, {
    'http.request.method': 'GET',
    'url.full': 'https://payments.example.com/v1/charges?token=s3cr3t-value&order=42',
    'server.address': 'payments.example.com',
    'http.response.status_code': 200,
  });
  child('GET', 90, 2, { 'db.system': 'redis', 'db.statement': 'GET cart:42', 'server.address': 'cache' });
  server.recordException(Object.assign(new Error('payment declined'), { name: 'PaymentError' }), t0 + 95);
  server.setStatus({ code: SpanStatusCode.ERROR });
  server.end(t0 + 100);
  await provider.forceFlush();
  await provider.shutdown();
  const { traceId, spanId } = server.spanContext();
  return documentId(traceId, spanId);
}

async function storedDocument(id) {
  const deadline = Date.now() + 20_000;
  for (;;) {
    const res = await fetch(`${consoleUrl}api/traces/${id}`);
    if (res.status === 200) return res.json();
    if (Date.now() > deadline) throw new Error(`trace ${id} was not stored (last answer ${res.status})`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// What must not differ between encodings: everything but the ids, times and service name.
function comparable(doc) {
  const { id, start, spans, attrs, issues, ...rest } = doc;
  const { 'service.name': service, 'w3c.trace_id': traceId, ...kept } = attrs;
  return {
    ...rest,
    attrs: kept,
    errors: doc.errors.map(({ time, ...e }) => e),
    spans: spans.map(({ id: spanId, parent_id: parent, start: s, attrs: spanAttrs, ...span }) => {
      const { 'w3c.span_id': w3c, ...rest } = spanAttrs;
      return { ...span, attrs: rest };
    }),
    issues: issues.map(({ fingerprint, span_ids: spanIds, ...issue }) => issue),
  };
}

test('real exporters land analysed traces in the store, alike in every encoding', async () => {
  const variants = [
    ['protobuf', () => new ProtoExporter({ url: `${otlpUrl}/v1/traces` })],
    ['protobuf-gzip', () => new ProtoExporter({ url: `${otlpUrl}/v1/traces`, compression: 'gzip' })],
    ['json', () => new JsonExporter({ url: `${otlpUrl}/v1/traces` })],
    ['json-gzip', () => new JsonExporter({ url: `${otlpUrl}/v1/traces`, compression: 'gzip' })],
  ];
  const ids = {};
  for (const [name, make] of variants) ids[name] = await exportRequestTrace(make(), `shop-${name}`);

  const docs = {};
  for (const [name] of variants) docs[name] = await storedDocument(ids[name]);

  for (const [name, doc] of Object.entries(docs)) {
    assert.equal(doc.id, ids[name]);
    assert.match(doc.id, /^[0-7][0-9A-HJKMNP-TV-Z]{25}$/);
    assert.equal(doc.kind, 'http', name);
    assert.equal(doc.name, 'GET /orders/{id}', name);
    assert.equal(doc.status, 'error', name);
    assert.equal(doc.duration, 100_000, name);
    assert.equal(doc.attrs['service.name'], `shop-${name}`);
    assert.equal(doc.attrs['service.role'], 'web');
    assert.equal(doc.attrs['service.version'], '1.4.2');
    assert.equal(doc.attrs['telemetry.sdk.language'], 'nodejs');
    assert.equal(doc.attrs['http.method'], 'GET');
    assert.equal(doc.attrs['http.path'], '/orders/42');
    assert.equal(doc.attrs['http.status_code'], 200);
    assert.equal(doc.attrs['user.id'], 'u-7');
    assert.match(doc.attrs['w3c.trace_id'], /^[0-9a-f]{32}$/);

    assert.equal(doc.spans.length, 6, name);
    for (const span of doc.spans) {
      assert.match(span.id, /^[0-7][0-9A-HJKMNP-TV-Z]{25}$/);
      assert.equal(span.parent_id, null, 'children of the server span are top-level');
    }
    const kinds = doc.spans.map((s) => s.kind);
    assert.deepEqual(kinds.filter((k) => k === 'sql').length, 4, `${name}: ${kinds}`);
    const sql = doc.spans.find((s) => s.kind === 'sql');
    assert.match(JSON.stringify(sql.attrs), /order_items/);
    const call = doc.spans.find((s) => JSON.stringify(s.attrs).includes('payments.example.com'));
    assert.ok(call, `${name}: the HTTP call is stored`);
    assert.ok(!JSON.stringify(call).includes('s3cr3t-value'), `${name}: the secret query value is masked`);
    assert.match(call.attrs['w3c.span_id'], /^[0-9a-f]{16}$/);
    assert.ok(doc.spans.some((s) => JSON.stringify(s).includes('cart:42')), `${name}: the Redis call is stored`);

    assert.deepEqual(
      doc.errors.map(({ type, message, handled, span_id: spanId }) => ({ type, message, handled, spanId })),
      [{ type: 'PaymentError', message: 'payment declined', handled: false, spanId: null }],
    );
    const issueKinds = doc.issues.map((i) => i.kind).sort();
    assert.ok(issueKinds.includes('n+1'), `${name}: ${issueKinds}`);
    assert.ok(issueKinds.includes('error'), `${name}: ${issueKinds}`);
  }
  const reference = comparable(docs.protobuf);
  for (const name of ['protobuf-gzip', 'json', 'json-gzip']) assert.deepEqual(comparable(docs[name]), reference, name);
});
