// The real MCP client of the TypeScript SDK against `quillbrook-agent mcp` over stdio: the server's
// information, the nine tools, every tool once over a store that a running agent writes, an unknown
// tool, a missing store, and wait_for_trace while the test SDK client sends the awaited trace.
//
// Run by ctest with QB_AGENT (the agent) and QB_SEND_TRACE (the test SDK client program).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';

const agentBinary = process.env.QB_AGENT;
const sendTrace = process.env.QB_SEND_TRACE;
assert.ok(agentBinary && sendTrace, 'QB_AGENT and QB_SEND_TRACE must name the programs');

const nowMicros = () => Date.now() * 1000;

// One SQL lookup of an N+1: the same statement from the same line, another parameter each time.
const bookQuery = (n, start) => ({
  id: `s${n}`, parent_id: 'root', kind: 'sql', name: 'SELECT book', start: start + n * 3000, duration: 2000,
  attrs: {
    'db.fingerprint': 'SELECT * FROM book WHERE id = %s', 'db.params': [n], 'db.params_hash': `h${n}`,
    'code.origin': 'app/views.py:42 in list_books', 'code.function': 'list_books',
    'code.filepath': 'app/views.py', 'code.lineno': 42,
  },
});

const booksTrace = (id, start, lookups) => ({
  id, kind: 'http', name: 'GET /books', start, duration: 50000,
  attrs: { 'http.route': '/books', 'http.method': 'GET', 'http.path': '/books', 'http.status_code': 200 },
  spans: [{ id: 'root', kind: 'view', name: 'list_books', start, duration: 48000 },
    ...Array.from({ length: lookups }, (_, i) => bookQuery(i + 1, start))],
  logs: [{ time: start + 100, level: 'warning', logger: 'app.books', message: 'slow shelf',
    attrs: { 'code.filepath': 'app/views.py', 'code.lineno': 40 } }],
});

const failedTask = (id, start) => ({
  id, kind: 'task', name: 'send_mail', start, duration: 1200000, status: 'error',
  spans: [{ id: 'm', kind: 'redis', name: 'GET', start, duration: 300, attrs: { 'db.system': 'redis' } }],
  errors: [{ type: 'SMTPError', message: 'refused', handled: false, span_id: 'm',
    frames: [{ filename: 'app/mail.py', lineno: 7, function: 'send', in_app: true, context_start: 6,
      context: ['def send():', '    smtp.send(msg)'], locals: { SESSION_ID: 'abc', msg: 'hi' } }] }],
});

const ids = { books: '01J0000000000000000000BK01', fixed: '01J0000000000000000000BK02',
  task: '01J0000000000000000000TK01', awaited: '01J0000000000000000000BK03' };

let tmp;
let store;
let agent;
let client;

function send(traces) {
  execFileSync(sendTrace, [store], { input: JSON.stringify(traces), stdio: ['pipe', 'inherit', 'inherit'] });
}

async function connect(dir, values = false) {
  const transport = new StdioClientTransport({
    command: agentBinary, args: ['mcp', '--dir', dir, ...(values ? ['--values'] : [])],
    env: { ...process.env }, stderr: 'inherit',
  });
  const c = new Client({ name: 'e2e', version: '1.0.0' });
  await c.connect(transport);
  return c;
}

async function call(name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return { text: result.content[0].text, isError: result.isError };
}

before(async () => {
  tmp = mkdtempSync(join(tmpdir(), 'qb-mcp-'));
  store = join(tmp, 'store');
  agent = spawn(agentBinary, ['--dir', store, '--otlp', 'off'], {
    env: { ...process.env, TMPDIR: tmp }, stdio: ['ignore', 'ignore', 'inherit'],
  });
  for (let i = 0; i < 2000 && !existsSync(join(store, 'agent.addr')); i++) await sleep(10);
  const start = nowMicros() - 30_000_000;
  send([booksTrace(ids.books, start, 3), failedTask(ids.task, start + 1_000_000)]);
  send([booksTrace(ids.fixed, start + 2_000_000, 1)]);
  client = await connect(store);
  // The writer stores batches shortly after the SDK hands them over.
  for (let i = 0; i < 2000; i++) {
    const found = await call('find_traces', {});
    if (found.text.startsWith('traces (3,')) break;
    await sleep(10);
  }
});

after(async () => {
  await client?.close();
  if (agent && agent.exitCode === null) {
    const ended = new Promise((resolve) => agent.once('exit', resolve));
    agent.kill('SIGTERM');
    await ended;
  }
  if (tmp) rmSync(tmp, { recursive: true, force: true });
});

test('server information and instructions', () => {
  assert.deepEqual(client.getServerVersion(), { name: 'quillbrook', title: 'Quillbrook', version: '0.1.1' });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  const instructions = client.getInstructions();
  assert.ok(instructions.startsWith('Quillbrook records what the app does'));
  assert.equal(Buffer.byteLength(instructions), 477);
});

test('the nine tools in order, read-only', async () => {
  const { tools, nextCursor } = await client.listTools();
  assert.equal(nextCursor, undefined);
  assert.deepEqual(tools.map((t) => t.name), ['find_traces', 'get_trace', 'wait_for_trace', 'compare_traces',
    'list_issues', 'get_issue', 'list_endpoints', 'list_calls', 'search_logs']);
  for (const tool of tools) {
    assert.deepEqual(tool.annotations, { readOnlyHint: true, openWorldHint: false });
    assert.equal(tool.inputSchema.additionalProperties, false);
  }
  assert.deepEqual(tools[3].inputSchema.required, ['before', 'after']);
});

test('every tool once', async () => {
  const found = await call('find_traces', { limit: 2 });
  assert.equal(found.isError, false);
  const lines = found.text.split('\n');
  assert.equal(lines[0], 'traces (2, newest first):');
  assert.match(lines[1], new RegExp(`^${ids.fixed}  GET /books → 200 · 50\\.0 ms · 1 SQL \\(2\\.0 ms\\) · \\d+s ago$`));
  assert.match(lines[2], new RegExp(`^${ids.task}  task send_mail \\(error\\) · 1200 ms · issues: error · \\d+s ago$`));

  const issues = await call('list_issues', {});
  assert.match(issues.text, /^issues \(2, most recent first\):\n/);
  const fingerprint = issues.text.match(/^n\+1 .*(?:\n {4}.*)*? fingerprint ([0-9a-f]{16})$/m)[1];

  const trace = await call('get_trace', { id: ids.books });
  assert.equal(trace.text, `${ids.books}  GET /books → 200 · 50.0 ms · 3 SQL (6.0 ms)

issues (1):
  n+1  N+1: 3 similar queries · SELECT book
      at app/views.py:42 in list_books
      fix: Load the related rows with the parent rows (a join, or one batched query) instead of one query per row.
      fingerprint ${fingerprint}

tree (issues, errors and the slow branches):
  view list_books · 48.0 ms
    sql SELECT book ×3 · 6.0 ms  [n+1] — app/views.py:42 in list_books

logs from warning (1):
  warning app.books: slow shelf (app/views.py:40)`);

  const task = await call('get_trace', { id: ids.task, focus: 'logs' });
  assert.ok(task.text.includes('error (unhandled): SMTPError: refused\n    app/mail.py:7 in send\n      > smtp.send(msg)\n'),
    task.text);
  assert.ok(!task.text.includes('locals:'), 'no values without --values');

  const compared = await call('compare_traces', { before: ids.books, after: ids.fixed });
  assert.ok(compared.text.includes('\nSQL: 3 → 1 queries (-67%), 6.0 ms → 2.0 ms\n'), compared.text);
  assert.ok(compared.text.includes('\nissues: 1 → 0 (1 fixed, 0 new, 0 still there)\n'), compared.text);

  const issue = await call('get_issue', { fingerprint });
  assert.match(issue.text, new RegExp(`\\nlatest traces:\\n  ${ids.books}  GET /books`));

  const endpoints = await call('list_endpoints', {});
  assert.match(endpoints.text, /^endpoints \(1, busiest first\):\nGET \/books · 2 calls · /);
  const calls = await call('list_calls', { query: 'system:sql' });
  assert.match(calls.text, /^calls \(1, heaviest first\):\n.*×4 in 2 traces · up to 3 per trace/);
  const logs = await call('search_logs', { query: 'level>=warning' });
  assert.match(logs.text, /^logs \(2, newest first\):\n\d+s ago warning app\.books: slow shelf · GET \/books/);
});

test('with --values the frames show their locals, secrets masked', async () => {
  const valued = await connect(store, true);
  try {
    const result = await valued.callTool({ name: 'get_trace', arguments: { id: ids.task } });
    assert.ok(result.content[0].text.includes('\n      locals: SESSION_ID=***, msg=hi'), result.content[0].text);
  } finally {
    await valued.close();
  }
});

test('an unknown tool is a protocol error, a tool failure is a result', async () => {
  await assert.rejects(client.callTool({ name: 'Find_traces', arguments: {} }), (error) => {
    assert.ok(error instanceof McpError);
    assert.equal(error.code, -32602);
    assert.match(error.message, /unknown tool: Find_traces/);
    return true;
  });
  const missing = await call('get_trace', {});
  assert.deepEqual(missing, { text: 'id is required', isError: true });
});

test('a directory without a store', async () => {
  const empty = join(tmp, 'empty');
  const other = await connect(empty);
  try {
    const result = await other.callTool({ name: 'find_traces', arguments: {} });
    assert.equal(result.isError, true);
    assert.equal(result.content[0].text,
      `No traces yet: ${empty} has no store. Run the app with Quillbrook and make a request.`);
  } finally {
    await other.close();
  }
  assert.equal(existsSync(empty), false);
});

test('wait_for_trace answers the trace sent while it waits, and tools/list meanwhile', async () => {
  const waiting = call('wait_for_trace', { after: ids.fixed, query: 'route:/books', timeout_s: 60 });
  const { tools } = await client.listTools();  // answered while the wait holds its own thread
  assert.equal(tools.length, 9);
  send([booksTrace(ids.awaited, nowMicros(), 2)]);
  const awaited = await waiting;
  assert.equal(awaited.isError, false);
  assert.ok(awaited.text.startsWith(`${ids.awaited}  GET /books → 200 · 50.0 ms · 2 SQL (4.0 ms)\n`), awaited.text);
});
