// Trace documents for the trace page, the snapshot file and the widget, as an application's SDK
// would send them: an N+1 request that enqueues a task, a failed request with its exception, a
// request without calls, a 5,000-span request, and documents that test the page's defences.
import { traceId } from "./agent.mjs";

const NOW = Date.now() * 1000;
export const at = (secondsAgo) => Math.round(NOW - secondsAgo * 1e6);

const base = (start, { method = "GET", route, path = route, status = 200, service = "shop" } = {}) => ({
  "service.name": service, "service.role": "web", "http.method": method, "http.route": route, "http.path": path,
  "http.status_code": status, "code.view": "shop.views.orders", "telemetry.sdk.language": "python",
  "process.runtime.version": "3.12.4", "process.runtime.name": "CPython", "quillbrook.framework": "django 5.1",
  "user.id": 42, "user.username": "ada", "user.is_staff": true, "http.url": `http://shop.localhost${path}`,
});

// GET /api/orders/{id}: a view that runs one query per order line (an N+1), reads the cache and
// Redis, calls a payment service, renders a template and enqueues a task.
export function nPlusOne({ id = traceId(), secondsAgo = 120, lines = 10, taskId = `task-${id}` } = {}) {
  const start = at(secondsAgo);
  const spans = [
    { id: "mw", kind: "middleware", name: "SessionMiddleware", start: start + 200, duration: 58_000, attrs: {} },
    { id: "view", parent_id: "mw", kind: "view", name: "shop.views.orders.detail", start: start + 500, duration: 56_000, attrs: {} },
    { id: "q0", parent_id: "view", kind: "sql", name: "SELECT", start: start + 1000, duration: 1800,
      attrs: { "db.system": "postgresql", "db.alias": "default", "db.statement": "SELECT * FROM orders WHERE id = 42",
               "db.fingerprint": "SELECT * FROM orders WHERE id = %s", "db.params_hash": "p0", "code.origin": "shop/views/orders.py:31 in detail" } },
    { id: "c0", parent_id: "view", kind: "cache", name: "get", start: start + 3000, duration: 400,
      attrs: { "cache.alias": "default", "cache.op": "get", "cache.key": "order:42:summary", "cache.hit": false } },
    { id: "r0", parent_id: "view", kind: "redis", name: "GET session:9f2", start: start + 3600, duration: 300,
      attrs: { "db.system": "redis", "redis.alias": "sessions", "db.operation": "GET", "redis.key": "session:9f2" } },
  ];
  for (let i = 0; i < lines; i++) {
    spans.push({ id: `line${i}`, parent_id: "view", kind: "sql", name: "SELECT", start: start + 5000 + i * 2500, duration: 2200,
      attrs: { "db.system": "postgresql", "db.alias": "default", "db.statement": `SELECT * FROM product WHERE id = ${100 + i}`,
               "db.fingerprint": "SELECT * FROM product WHERE id = %s", "db.params_hash": `h${i}`,
               "code.origin": "shop/models.py:88 in OrderLine.product" } });
  }
  spans.push(
    { id: "pay", parent_id: "view", kind: "http.client", name: "POST", start: start + 32_000, duration: 12_000,
      attrs: { "http.request.method": "POST", "url.full": "https://payments.example.com/v1/charges/42?expand=1", "http.response.status_code": 201,
               "code.origin": "shop/payments.py:12 in charge" } },
    { id: "tpl", parent_id: "view", kind: "template", name: "orders/detail.html", start: start + 45_000, duration: 6000, attrs: {} },
    { id: "enq", parent_id: "view", kind: "task.enqueue", name: "shop.tasks.send_receipt", start: start + 52_000, duration: 900,
      attrs: { "task.id": taskId, "task.name": "shop.tasks.send_receipt" } },
  );
  return {
    id, kind: "http", name: "GET /api/orders/{id}", start, duration: 60_000, status: "ok",
    attrs: base(start, { route: "/api/orders/{id}", path: "/api/orders/42" }),
    spans,
    logs: [
      { time: start + 900, level: "info", logger: "shop.views", message: "loading order 42", attrs: { "extra.order": 42 } },
      { time: start + 33_000, level: "warning", logger: "shop.payments", message: "payment service slow: retrying once", attrs: {} },
    ],
  };
}

export function receiptTask({ taskId, secondsAgo = 118 } = {}) {
  const start = at(secondsAgo);
  return {
    id: traceId(), kind: "task", name: "shop.tasks.send_receipt", start, duration: 85_000, status: "ok",
    attrs: { "service.name": "shop", "service.role": "worker", "task.state": "SUCCESS", "task.id": taskId, "task.queue": "emails",
             "task.system": "celery", "task.queue_wait": 1_400_000, "task.retries": 0, "telemetry.sdk.language": "python" },
    spans: [{ id: "m", kind: "mail", name: "send_mail", start: start + 2000, duration: 70_000,
              attrs: { "mail.subject": "Your receipt", "mail.from": "shop@example.com", "mail.to": ["ada@example.com"], "mail.sent": true } }],
  };
}

// POST /orders answered 500: a ZeroDivisionError raised while handling a KeyError.
export function failedRequest({ id = traceId(), secondsAgo = 100 } = {}) {
  const start = at(secondsAgo);
  const frame = (lineno, fn, inApp, locals) => ({
    filename: inApp ? "shop/views/orders.py" : "django/core/handlers/base.py", lineno, function: fn, module: inApp ? "shop.views.orders" : "django",
    in_app: inApp, context_start: lineno - 2,
    context: ["    order = Order.objects.get(pk=pk)", "    total = sum(l.price for l in order.lines)", "    average = total / len(order.lines)", "    return render(request, 'x.html')", ""],
    locals,
  });
  return {
    id, kind: "http", name: "POST /orders", start, duration: 34_000, status: "error",
    attrs: base(start, { method: "POST", route: "/orders", status: 500 }),
    spans: [
      { id: "view", kind: "view", name: "shop.views.orders.create", start: start + 300, duration: 30_000, status: "error", attrs: {} },
      { id: "q", parent_id: "view", kind: "sql", name: "SELECT", start: start + 800, duration: 1200,
        attrs: { "db.statement": "SELECT * FROM orders WHERE id = 7", "db.fingerprint": "SELECT * FROM orders WHERE id = %s" } },
    ],
    logs: [{ time: start + 29_000, level: "error", logger: "django.request", message: "Internal Server Error: /orders", exception: "Traceback …\nZeroDivisionError: division by zero", attrs: {} }],
    errors: [{
      time: start + 28_000, type: "ZeroDivisionError", message: "division by zero", handled: false, span_id: "view",
      frames: [frame(120, "get_response", false, null), frame(33, "create", true, { pk: 7, api_token: "s3cr3t", lines: "[]" })],
      chain: [{ relation: "context", type: "KeyError", message: "'discount'", frames: [frame(30, "create", true, null)] }],
    }],
  };
}

// A request without SQL, cache or HTTP calls.
export function plainRequest({ id = traceId(), secondsAgo = 90 } = {}) {
  const start = at(secondsAgo);
  return {
    id, kind: "http", name: "GET /health", start, duration: 2500,
    attrs: base(start, { route: "/health" }),
    spans: [{ id: "v", kind: "view", name: "shop.views.health", start: start + 100, duration: 2000, attrs: {} }],
    logs: [{ time: start + 150, level: "debug", logger: "shop", message: "ok", attrs: {} }],
  };
}

// A request of `n` spans: sections of one view each running queries, cache reads and templates; it
// enqueues the tasks whose ids are given.
export function bigRequest({ id = traceId(), n = 5000, secondsAgo = 80, taskIds = [] } = {}) {
  const start = at(secondsAgo);
  const spans = [{ id: "root", kind: "view", name: "shop.views.report", start: start + 100, duration: 2_900_000, attrs: {} }];
  taskIds.forEach((taskId, k) => spans.push({ id: `enq${k}`, parent_id: "root", kind: "task.enqueue", name: "shop.tasks.send_receipt",
                                              start: start + 150 + k, duration: 1, attrs: { "task.id": taskId } }));
  const sections = 50;
  const per = Math.floor((n - 1 - sections) / sections);
  for (let s = 0; s < sections && spans.length < n; s++) {
    const sStart = start + 200 + s * 57_000;
    spans.push({ id: `sec${s}`, parent_id: "root", kind: "function", name: `build_section_${s}`, start: sStart, duration: 56_000, attrs: {} });
    for (let i = 0; i < per && spans.length < n; i++) {
      const kind = i % 10 === 9 ? "cache" : i % 10 === 8 ? "template" : "sql";
      spans.push({ id: `s${s}-${i}`, parent_id: `sec${s}`, kind, name: kind === "sql" ? "SELECT" : kind === "cache" ? "get" : `row_${i % 7}.html`,
        start: sStart + i * 550, duration: 500,
        attrs: kind === "sql" ? { "db.statement": `SELECT * FROM t${i % 13} WHERE id = ${i}`, "db.fingerprint": `SELECT * FROM t${i % 13} WHERE id = %s` }
          : kind === "cache" ? { "cache.key": `k:${i}` } : {} });
    }
  }
  while (spans.length < n) spans.push({ id: `x${spans.length}`, parent_id: "root", kind: "function", name: "tail", start: start + 2_900_000, duration: 10, attrs: {} });
  return { id, kind: "http", name: "GET /reports/yearly", start, duration: 3_000_000, attrs: base(start, { route: "/reports/yearly" }), spans };
}

// Names and values holding markup; parent ids that form cycles; error records of any shape.
export function hostileRequest({ id = traceId(), secondsAgo = 70 } = {}) {
  const start = at(secondsAgo);
  const markup = `<img src=x onerror="window.__xss=1">"</script><script>window.__xss=2</script>`;
  return {
    id, kind: "http", name: `GET /search ${markup}`, start, duration: 9000,
    attrs: { ...base(start, { route: "/search", path: `/search?q=${markup}` }), "user.username": markup },
    spans: [
      { id: "a", parent_id: "b", kind: "view", name: markup, start: start + 10, duration: 5000, attrs: { "db.statement": markup } },
      { id: "b", parent_id: "a", kind: "sql", name: "SELECT", start: start + 20, duration: 3000, attrs: { "db.statement": `SELECT '${markup}'` } },
      { id: "c", parent_id: "c", kind: "template", name: markup, start: start + 30, duration: 1000, attrs: {} },
    ],
    logs: [{ time: start + 50, level: markup, logger: markup, message: markup, attrs: { [markup]: markup } }],
    errors: [5, "text", null, { type: markup, message: markup, frames: "none", chain: [null, 3] }],
  };
}

// A chain of `n` spans, each the child of the one before.
export function deepRequest({ id = traceId(), n = 50_000, secondsAgo = 60 } = {}) {
  const start = at(secondsAgo);
  const spans = [];
  for (let i = 0; i < n; i++) spans.push({ id: `d${i}`, ...(i ? { parent_id: `d${i - 1}` } : {}), kind: "function", name: `f${i % 100}`, start: start + i, duration: n - i });
  return { id, kind: "command", name: "deep_recursion", start, duration: n + 10, attrs: { "service.name": "shop" }, spans };
}

// The origin of a call made deep in a generated module: 200 characters.
export const LONG_ORIGIN = `shop/generated/${"reporting_".repeat(16)}queries.py:1204 in build`.padEnd(200, "x");

// A request whose clocks disagree: a span and a task run that start before the request (a worker's
// clock behind), a task run long after it, log records written out of time order (one tie), and a
// query made from a module with a 200-character origin.
export function skewedRequest({ id = traceId(), secondsAgo = 50, early = `early-${id}`, late = `late-${id}` } = {}) {
  const start = at(secondsAgo);
  return {
    id, kind: "http", name: "GET /skew", start, duration: 40_000,
    attrs: base(start, { route: "/skew" }),
    spans: [
      { id: "view", kind: "view", name: "shop.views.skew", start: start + 100, duration: 39_000, attrs: {} },
      { id: "before", parent_id: "view", kind: "function", name: "clock_behind", start: start - 1_200_000, duration: 500, attrs: {} },
      { id: "q", parent_id: "view", kind: "sql", name: "SELECT", start: start + 2000, duration: 3000, status: "error",
        attrs: { "db.statement": `SELECT * FROM report_rows WHERE year = 2024 AND ${"region_id IN (1, 2, 3) AND ".repeat(6)}id = 9`,
                 "db.fingerprint": "SELECT * FROM report_rows WHERE year = %s", "error.type": "psycopg.errors.QueryCanceledForLongReasons",
                 "code.origin": LONG_ORIGIN } },
      { id: "enq-early", parent_id: "view", kind: "task.enqueue", name: "shop.tasks.send_receipt", start: start + 8000, duration: 300,
        attrs: { "task.id": early, "task.name": "shop.tasks.send_receipt" } },
      // Another task's name, or the two enqueues would fold into one closed "×2" row.
      { id: "enq-late", parent_id: "view", kind: "task.enqueue", name: "shop.tasks.send_invoice", start: start + 9000, duration: 300,
        attrs: { "task.id": late, "task.name": "shop.tasks.send_invoice" } },
    ],
    logs: [
      { time: start + 500, level: "info", logger: "shop", message: "third at 0.50 ms", attrs: {} },
      { time: start + 10, level: "info", logger: "shop", message: "first at 0.01 ms", attrs: {} },
      { time: start + 200, level: "warning", logger: "shop", message: "second at 0.20 ms", attrs: {} },
      { time: start + 200, level: "info", logger: "shop", message: "second's twin, written after it", attrs: {} },
    ],
  };
}

// A request of 200 ms with moments outside it: a log record written 50 ms before it started, a
// query 20 ms before it, and a query that ends 30 ms after it.
export function outsideRequest({ id = traceId(), secondsAgo = 45 } = {}) {
  const start = at(secondsAgo);
  const query = (sid, table, from, duration) => ({ id: sid, parent_id: "view", kind: "sql", name: "SELECT", start: start + from, duration,
    attrs: { "db.statement": `SELECT * FROM ${table}`, "db.fingerprint": `SELECT * FROM ${table}` } });
  return {
    id, kind: "http", name: "GET /edges", start, duration: 200_000,
    attrs: base(start, { route: "/edges" }),
    spans: [
      { id: "view", kind: "view", name: "shop.views.edges", start: start + 1000, duration: 198_000, attrs: {} },
      query("early", "early_rows", -20_000, 5000),
      query("late", "late_rows", 150_000, 80_000),
    ],
    logs: [
      { time: start - 50_000, level: "info", logger: "shop", message: "written before the request", attrs: {} },
      { time: start + 10_000, level: "info", logger: "shop", message: "written inside it", attrs: {} },
    ],
  };
}

// GET /slow-gateway, 80 ms: a query of 30 ms, then a gateway call that starts at 40 ms and runs
// 120 ms, past the request's end (the SDK sent the request before the call returned).
export function pastEndRequest({ id = traceId(), secondsAgo = 40 } = {}) {
  const start = at(secondsAgo);
  return {
    id, kind: "http", name: "GET /slow-gateway", start, duration: 80_000,
    attrs: base(start, { route: "/slow-gateway" }),
    spans: [
      { id: "q", kind: "sql", name: "SELECT", start, duration: 30_000,
        attrs: { "db.system": "postgresql", "db.statement": "SELECT * FROM quote", "db.fingerprint": "SELECT * FROM quote" } },
      { id: "gw", kind: "http.client", name: "POST", start: start + 40_000, duration: 120_000,
        attrs: { "http.request.method": "POST", "url.full": "https://gateway.example.com/v1/quote", "server.address": "gateway.example.com" } },
    ],
  };
}
