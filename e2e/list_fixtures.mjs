// Traces for the list sections: log records of every level, sent and unsent mails, calls of SQL,
// Redis, a cache, HTTP and a datastore the console has no entry for, an N+1 and an error, and two
// apps of which one calls the other, with markup in names, messages, subjects and statements.
import { http, task } from "./fixtures.mjs";

const NOW = Date.now() * 1000;
const at = (secondsAgo) => Math.round(NOW - secondsAgo * 1e6);
export const XSS = "<img src=x onerror=window.__xss=1>";

const span = (id, kind, name, start, duration, attrs, status = "ok") => ({ id, parent_id: null, kind, name, start, duration, status, attrs });

// One request of the shop that makes a call of every system, sends mails and logs.
function busyRequest(secondsAgo) {
  const t = http({ route: "/checkout", path: "/checkout", method: "POST", secondsAgo, duration: 90000, queries: 3 });
  const s = t.start;
  t.attrs["user.id"] = "42";
  t.attrs["w3c.trace_id"] = `w3c${secondsAgo}`;
  t.spans.push(
    span("c1", "cache", "get", s + 200, 400, { "cache.op": "get", "cache.key": "user:42", "cache.hit": true, "cache.system": "redis", "cache.alias": "default" }),
    span("c2", "cache", "get", s + 700, 300, { "cache.op": "get", "cache.key": "cart:42", "cache.hit": false, "cache.system": "redis", "cache.alias": "default" }),
    span("c3", "cache", "set", s + 1100, 250, { "cache.op": "set", "cache.key": "cart:42", "cache.system": "redis", "cache.alias": "default" }),
    span("r1", "redis", "GET", s + 1500, 150, { "db.system": "redis", "db.operation": "GET", "redis.key": "session:abc" }),
    span("r2", "redis", "SET", s + 1700, 180, { "db.system": "redis", "db.operation": "SET", "redis.key": "session:abc" }),
    span("h1", "http.client", "POST https://billing.local/invoices", s + 2000, 30000,
         { "http.request.method": "POST", "url.full": "http://billing.local/invoices/7?x=1", "server.address": "billing.local",
           "url.scheme": "http", "w3c.span_id": `out${secondsAgo}` }),
    span("h2", "http.client", "GET https://api.stripe.example/v1/charges/ch_1", s + 33000, 12000,
         { "http.request.method": "GET", "url.full": "https://api.stripe.example/v1/charges/123", "server.address": "api.stripe.example",
           "url.scheme": "https" }, secondsAgo % 2 ? "error" : "ok"),
    span("g1", "db", "MATCH (n) RETURN n", s + 46000, 2000, { "db.system": "neo4j", "db.operation": "MATCH", "db.namespace": "graph" }),
    span("q1", "sql", "SELECT", s + 49000, 1500, {
      "db.system": "postgresql", "db.statement": `SELECT '${XSS}' FROM   coupon\n  WHERE code = %s`, "db.fingerprint": `SELECT '${XSS}' FROM coupon WHERE code = %s`,
      "db.alias": "default", "code.origin": "shop/checkout.py:88 in apply_coupon" }),
    span("m1", "mail", "send_mail", s + 52000, 4000, { "mail.subject": "Your order <b>#7</b>", "mail.from": "shop@example.com",
      "mail.to": ["ada@example.com", "bob@example.com", "cy@example.com"], "mail.sent": true }),
  );
  t.logs = [
    { time: s + 100, level: "debug", logger: "shop.checkout", message: "cart loaded", attrs: {} },
    { time: s + 300, level: "info", logger: "shop.checkout", message: "checkout started", attrs: { "extra.order_id": "7", "extra.total": 129.5 } },
    { time: s + 600, level: "warning", logger: "shop.payments", message: "retrying the charge", attrs: { "extra.attempt": 2 } },
    { time: s + 900, level: "error", logger: "shop.payments", message: `charge failed: ${XSS}`,
      exception: "Traceback (most recent call last):\n  File \"shop/payments.py\", line 12, in charge\nPaymentError: declined", attrs: {} },
  ];
  return t;
}

// The invoice service answering the shop's call: a second app, called by the first.
function invoice(secondsAgo) {
  const t = http({ service: "billing", route: "/invoices/{id}", path: "/invoices/7", method: "POST", secondsAgo: secondsAgo - 0.01, duration: 28000 });
  t.attrs["w3c.trace_id"] = `w3c${secondsAgo}`;
  t.attrs["w3c.parent_span_id"] = `out${secondsAgo}`;
  t.attrs["service.role"] = "web";
  t.logs = [{ time: t.start + 10, level: "critical", logger: "billing.db", message: "replica lag 12s", attrs: {} }];
  return t;
}

function unsentMail(secondsAgo) {
  const t = task({ name: "shop.tasks.send_receipt", secondsAgo, state: "FAILURE" });
  t.spans = [
    span("m1", "mail", "send_mail", t.start + 100, 3000, { "mail.subject": "Receipt", "mail.from": "shop@example.com", "mail.to": ["dora@example.com"], "mail.sent": false }),
    span("m2", "mail", "send_mail", t.start + 200, 3000, { "mail.to": ["eve@example.com"] }),
    span("m3", "mail", "send_mail", t.start + 300, 3000, {
      "mail.subject": "Your receipt for order 7, with the invoice, the delivery note and the terms of sale attached for your records",
      "mail.from": "a-very-long-sender-name@receipts.shop.example.com", "mail.to": ["dora@example.com"], "mail.sent": true }),
  ];
  return t;
}

export function listTraces() {
  const traces = [];
  for (let i = 0; i < 4; i++) {
    const secondsAgo = 600 - i * 60;
    traces.push(busyRequest(secondsAgo), invoice(secondsAgo));
  }
  traces.push(http({ method: "POST", route: "/orders", status: 500, error: true, secondsAgo: 90 }));
  traces.push(unsentMail(120), task({ secondsAgo: 100 }));
  // An app whose name holds a double quote and markup: the diagram and its Mermaid text escape it.
  const odd = http({ service: 'we"ird <b>app</b>', route: "/odd", secondsAgo: 80 });
  odd.spans = [span("h1", "http.client", "GET", odd.start + 10, 900, { "http.request.method": "GET", "url.full": "https://odd.example/x",
                                                                         "server.address": "odd.example" })];
  traces.push(odd);
  return traces;
}

// `n` requests that each log, query the database and call the billing service, for timing renders.
export function manyBusyRequests(n) {
  const traces = [];
  for (let i = 0; i < n; i++) {
    const t = busyRequest(7200 - (i * 7000) / n);
    const statement = `SELECT * FROM t${i % 60} WHERE id = %s`;
    t.spans = t.spans.map((s) => (s.id === "q1" ? { ...s, attrs: { ...s.attrs, "db.statement": statement, "db.fingerprint": statement } } : s));
    traces.push(t);
  }
  return traces;
}

// A services map of `apps` apps named {prefix}{n} and `hosts` systems: every app calls every
// system, from once to ten times.
export function wideMap(prefix, apps, hosts) {
  const traces = [];
  for (let a = 0; a < apps; a++) {
    const t = http({ service: `${prefix}${a}`, route: "/", secondsAgo: 30 + a });
    t.spans = [];
    for (let h = 0; h < hosts; h++) {
      for (let n = 0; n <= h % 10; n++) {
        t.spans.push(span(`p${h}-${n}`, "http.client", `GET host${h}`, t.start + h, 10,
          { "http.request.method": "GET", "url.full": `https://${prefix}host${h}.example/`, "server.address": `${prefix}host${h}.example` }));
      }
    }
    traces.push(t);
  }
  return traces;
}

// One request of the app "twin-shop" that runs the same statements from the same lines of code on
// several databases and calls two payment hosts whose names part late: a slow UPDATE on four
// aliases (two servers of one database, by port), an N+1 on two, and the production and staging
// gateways.
export function twinCalls(secondsAgo = 70) {
  const t = http({ service: "twin-shop", route: "/stock", method: "POST", secondsAgo, duration: 900_000 });
  const s = t.start;
  const db = (alias, port) => ({ "db.system": "postgresql", "db.alias": alias, "server.address": "orders-db.internal", "server.port": port,
                                 "db.namespace": "orders" });
  ["default", "replica", "eu", "us"].forEach((alias, i) => {
    t.spans.push(span(`u${i}`, "sql", "UPDATE stock", s + 1000 + i * 160_000, 150_000, {
      ...db(alias, i % 2 ? 5433 : 5432), "db.statement": "UPDATE stock SET qty = qty - 1 WHERE sku = 'A7'",
      "db.fingerprint": "UPDATE stock SET qty = qty - %s WHERE sku = %s", "db.params_hash": `u${i}`, "code.origin": "shop/stock.py:12 in reserve" }));
  });
  ["default", "replica"].forEach((alias, a) => {
    for (let k = 0; k < 3; k++) {
      t.spans.push(span(`b${a}${k}`, "sql", "SELECT book", s + 650_000 + a * 10_000 + k * 3000, 2000, {
        ...db(alias, a ? 5433 : 5432), "db.statement": `SELECT * FROM book WHERE id = ${k}`, "db.fingerprint": "SELECT * FROM book WHERE id = %s",
        "db.params_hash": `b${k}`, "code.origin": "shop/books.py:7 in list_books" }));
    }
  });
  ["production", "staging"].forEach((stage, i) => {
    const host = `payments-gateway.eu-west-1.${stage}.example.com`;
    t.spans.push(span(`p${i}`, "http.client", "POST", s + 700_000 + i * 30_000, 20_000,
      { "http.request.method": "POST", "url.full": `https://${host}/v1/charges`, "server.address": host, "url.scheme": "https" }));
  });
  return t;
}

// A chain of `apps` apps named {prefix}{n}, each calling the next, the last calling `hosts` systems:
// a diagram as wide as its chain is long.
export function chainMap(prefix, apps, hosts) {
  const traces = [];
  for (let a = 0; a < apps; a++) {
    const t = http({ service: `${prefix}${a}`, route: `/step${a}`, method: "POST", secondsAgo: 20 - a * 0.01 });
    t.attrs["w3c.trace_id"] = `${prefix}-chain`;
    if (a > 0) t.attrs["w3c.parent_span_id"] = `${prefix}-out${a - 1}`;
    t.spans = a < apps - 1
      ? [span("out", "http.client", "POST", t.start + 5, 900, { "http.request.method": "POST", "url.full": `http://${prefix}${a + 1}.local/step${a + 1}`,
                                                                 "server.address": `${prefix}${a + 1}.local`, "url.scheme": "http", "w3c.span_id": `${prefix}-out${a}` })]
      : Array.from({ length: hosts }, (_, h) => span(`p${h}`, "http.client", `GET host${h}`, t.start + 20 + h, 10,
          { "http.request.method": "GET", "url.full": `https://${prefix}-host${h}.example/`, "server.address": `${prefix}-host${h}.example` }));
    traces.push(t);
  }
  return traces;
}
