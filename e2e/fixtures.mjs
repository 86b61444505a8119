// Traces of two apps, as their SDKs would send them: HTTP with an N+1 and a failure, GraphQL, task
// runs with retries, websocket events, jobs and RPC, with logs, errors, mails and outgoing calls.
import { traceId } from "./agent.mjs";

const NOW = Date.now() * 1000;
const at = (secondsAgo) => Math.round(NOW - secondsAgo * 1e6);

function sql(id, start, n, statement = "SELECT * FROM book WHERE id = %s") {
  return {
    id, parent_id: null, kind: "sql", name: statement.split(" ")[0], start, duration: 2000 + n * 100,
    attrs: { "db.system": "postgresql", "db.statement": statement, "db.fingerprint": statement, "db.params_hash": `h${n}`,
             "db.alias": "default", "code.origin": "app/views.py:42 in list_books", "code.filepath": "app/views.py", "code.lineno": 42 },
  };
}

export function http({ service = "shop", method = "GET", route = "/books", path = route, status = 200, secondsAgo = 60,
                       duration = 40000, queries = 0, error = false, name } = {}) {
  const start = at(secondsAgo);
  const spans = [];
  for (let i = 0; i < queries; i++) spans.push(sql(`s${i}`, start + 1000 + i * 3000, i));
  return {
    id: traceId(), kind: "http", name: name ?? `${method} ${route}`, start, duration, status: error ? "error" : "ok",
    attrs: { "service.name": service, "service.role": "web", "http.method": method, "http.route": route, "http.path": path,
             "http.status_code": status, "code.view": "app.views.books", "telemetry.sdk.language": "python" },
    spans,
    logs: [{ time: start + 500, level: error ? "error" : "info", logger: "app.views", message: `handled ${path}`, attrs: {} }],
    errors: error ? [{ time: start + 900, type: "ZeroDivisionError", message: "division by zero", handled: false, frames: [], chain: [], span_id: null }] : [],
  };
}

export function graphql({ operation = "GetBooks", type = "query", secondsAgo = 50 } = {}) {
  const t = http({ method: "POST", route: "/graphql", secondsAgo, name: `GraphQL ${operation}` });
  Object.assign(t.attrs, { "graphql.operation": operation, "graphql.operation.type": type, "graphql.operation.name": operation,
                           "graphql.document": `${type} ${operation} { books { id title } }` });
  return t;
}

export function task({ name = "app.tasks.send_welcome_mail", state = "SUCCESS", secondsAgo = 40, service = "shop" } = {}) {
  const start = at(secondsAgo);
  return {
    // A run that is retried raised, as one that failed did.
    id: traceId(), kind: "task", name, start, duration: 120000, status: state === "FAILURE" || state === "RETRY" ? "error" : "ok",
    attrs: { "service.name": service, "service.role": "worker", "task.state": state, "task.queue": "celery", "task.system": "celery",
             "task.queue_wait": 3000 },
    spans: [{ id: "m1", parent_id: null, kind: "mail", name: "send_mail", start: start + 100, duration: 5000,
              attrs: { "mail.subject": "Welcome!", "mail.from": "shop@example.com", "mail.to": ["ada@example.com"], "mail.sent": true } },
            { id: "r1", parent_id: null, kind: "redis", name: "GET", start: start + 200, duration: 300,
              attrs: { "db.system": "redis", "db.statement": "GET session:1", "db.operation": "GET" } }],
  };
}

export const websocket = ({ event = "receive", secondsAgo = 30 } = {}) => ({
  id: traceId(), kind: "websocket", name: `chat.consumers.ChatConsumer ${event}`, start: at(secondsAgo), duration: 3000,
  attrs: { "service.name": "shop", "code.view": "chat.consumers.ChatConsumer", "ws.event": event, "ws.path": "/ws/chat/" },
});

export const job = ({ name = "cleanup_sessions", secondsAgo = 20, error = false } = {}) => ({
  id: traceId(), kind: "command", name, start: at(secondsAgo), duration: 900000, status: error ? "error" : "ok",
  attrs: { "service.name": "billing", "service.role": "command", "command.name": name },
});

export const rpc = ({ secondsAgo = 10 } = {}) => ({
  id: traceId(), kind: "rpc", name: "helloworld.Greeter/SayHello", start: at(secondsAgo), duration: 7000,
  attrs: { "service.name": "billing", "rpc.system": "grpc" },
});

// The mixed store the browser tests start from.
export function mixedTraces() {
  const traces = [];
  for (let i = 0; i < 6; i++) traces.push(http({ secondsAgo: 300 - i * 10, queries: 3 }));
  traces.push(http({ method: "POST", route: "/orders", status: 500, error: true, secondsAgo: 90 }));
  traces.push(http({ service: "billing", route: "/invoices/{id}", path: "/invoices/7", secondsAgo: 80 }));
  traces.push(http({ route: "/<img src=x onerror=window.__xss=1>", secondsAgo: 70 }));
  traces.push(http({ route: `/very/long/${"segment/".repeat(40)}end`, secondsAgo: 65 }));
  traces.push(graphql(), graphql({ operation: "AddBook", type: "mutation", secondsAgo: 45 }));
  traces.push(task({ state: "RETRY", secondsAgo: 44 }), task({ state: "RETRY", secondsAgo: 42 }), task(), task({ state: "FAILURE", secondsAgo: 38 }));
  traces.push(websocket({ event: "connect", secondsAgo: 33 }), websocket(), websocket({ event: "disconnect", secondsAgo: 25 }));
  traces.push(job(), job({ name: "nightly_report", error: true, secondsAgo: 15 }));
  traces.push(rpc());
  return traces;
}

// `n` plain requests over the last hours, for timing the first render.
export function manyRequests(n) {
  const traces = [];
  for (let i = 0; i < n; i++) {
    traces.push(http({ route: `/api/items/${i % 40}/{id}`, path: `/api/items/${i % 40}/${i}`, secondsAgo: 7200 - (i * 7200) / n,
                       status: i % 50 === 0 ? 500 : 200, queries: i % 4 }));
  }
  return traces;
}
