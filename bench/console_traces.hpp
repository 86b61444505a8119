/*
 * Builds one JSON document per trace from nothing but a trace number and a time window, so a store
 * of traces can be written without keeping earlier ones. The public entry point seeds a small
 * random generator from the number, works out the start time and hands over to one builder per
 * kind of work. The builders append text in a fixed order: the head opens the span list, spans
 * follow, the logs close that list and open their own, then come the errors and the links, which
 * end the document. Text is pasted in without JSON escaping, so new names or attributes must
 * already be valid inside a JSON string.
 */
#pragma once
// A day of an application's traces as the console reads them: three services (a shop, the billing
// service it calls, a task worker), every kind of work the console has a page for, and realistic
// sizes (requests of about 50 spans, 20 of them calls to SQL, Redis, a cache and HTTP, and 10 logs).
// Deterministic: trace n is the same on every run.
//
// In every ten traces: six shop requests (one of them a checkout, which calls billing), the billing
// request that the checkout called (linked to it by W3C ids), a GraphQL request, a task run of the
// worker, and one other piece of work (a websocket event, a management command or a gRPC call, in
// turn). N+1 runs, slow queries, slow HTTP calls and errors repeat, so issues repeat too.

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qb::bench {

// The generator state is the sole data member and is reseeded for each trace, so one object can
// build traces in sequence and in any order, but two threads must not share it.
class ConsoleTraces {
 public:
  // Trace n of `count`, spread evenly over `span` microseconds before `end`.
  std::string build(int n, int count, std::int64_t end, std::int64_t span) {
    // Seeding from n alone makes the random values independent of which traces were built before.
    // The start time still depends on the other arguments.
    state_ = 0x9E3779B97F4A7C15ULL ^ (static_cast<std::uint64_t>(n) * 0x100000001B3ULL);
    next();
    // Dividing before multiplying gives a whole step between traces. With a span of 86,400,000,000
    // and a count of 2,000 the step is 43,200,000 (43.2 s), so trace 0 starts at `end - span` and
    // trace 1,999 starts 43.2 s before `end`. A count of zero would divide by zero, and a count
    // above the span would give a step of 0.
    const std::int64_t start = end - span + span / count * n;
    // The last digit of n fixes the kind of work. The billing case must stay directly after the
    // checkout (digit 5), because it derives its link from n - 1.
    switch (n % 10) {
      case 6: return billing(n, start);
      case 7: return graphql(n, start);
      case 8: return task(n, start);
      case 9: return other(n, start);
      default: return shop(n, start);
    }
  }

 private:
  // `route` is the pattern shown as it stands, while `path` is a format string whose `{}` receives
  // a number. A path without `{}` is fine, since fmt ignores the spare argument.
  struct Route {
    const char* method;
    const char* route;
    const char* path;
    const char* table;  // the table its N+1 run reads
  };
  static constexpr Route kShopRoutes[] = {
      {"GET", "/orders/{id}", "/orders/{}", "shop_orderitem"}, {"GET", "/users/{id}", "/users/{}", "shop_address"},
      {"GET", "/products", "/products", "shop_price"},          {"POST", "/cart/items", "/cart/items", "shop_stock"},
      {"GET", "/search", "/search", "shop_tag"},
  };

  // Each call moves the state on, so adding or removing a call changes the values drawn after it
  // in the same trace. A state of zero would stay zero.
  std::uint64_t next() {  // xorshift
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

  // Gives 26 characters: the prefix and n as 22 upper-case hex digits, so ids sort in the order of
  // n. For n = 255 the id ends in FF.
  static std::string id_of(int n) { return fmt::format("01JB{:022X}", n); }
  // The W3C ids are computed from n, not drawn, so that the billing trace can work out its
  // caller's ids without any shared state.
  static std::uint64_t w3c_trace_of(int n) { return 0xC0FFEE0000000000ULL + static_cast<std::uint64_t>(n); }
  static std::uint64_t w3c_span_of(int n) { return 0xBEEF000000000000ULL + static_cast<std::uint64_t>(n); }

  // The head of a trace document, up to the opening of its span list.
  std::string head(int n, const char* kind, std::string_view name, std::int64_t start, std::int64_t duration,
                   bool error, const std::string& attrs) {
    // The result ends inside an open `spans` array. The caller has to add the spans and then call
    // add_logs, which closes it.
    return fmt::format(R"({{"id":"{}","kind":"{}","name":"{}","start":{},"duration":{},"status":"{}","attrs":{{{}}},)"
                       R"("spans":[)",
                       id_of(n), kind, name, start, duration, error ? "error" : "ok", attrs);
  }

  // Ten SQL calls (an N+1 run of `repeats` on `table`, the rest distinct), five Redis commands,
  // three cache reads and two outgoing HTTP calls; then `app` spans of the application's own work.
  void add_calls(std::string& out, int n, int r, std::int64_t start, const char* table, int repeats, int app,
                 std::uint64_t w3c_out = 0) {
    // Counts the spans written here so that the first gets no comma. That holds only when this is
    // the first thing appended after the head; a span added later must bring its own comma.
    int s = 0;
    auto comma = [&] {
      if (s++ != 0) out += ',';
    };
    // Only the tenth query is slowed, to 250 ms. In trace 13, which has four repeats, that is one
    // of the distinct queries; where all ten repeat, it is part of the run.
    const bool slow_query = n % 13 == 0;
    for (int q = 0; q < 10; ++q) {
      comma();
      // The repeated query of an N+1 run on `table`, or one of forty others that the route's index `r`
      // picks, a quarter of them on the replica.
      const bool repeated = q < repeats;
      // Ten consecutive values modulo 40 cannot collide, so the other queries differ within a
      // trace. With r = 1 and four repeats, q from 4 to 9 gives shop_t11 to shop_t16.
      const int other = (r * 7 + q) % 40;
      const std::string fingerprint =
          repeated ? fmt::format(R"(SELECT \"{0}\".\"id\", \"{0}\".\"value\" FROM \"{0}\" WHERE \"{0}\".\"owner_id\" = ?)", table)
                   : fmt::format(R"(SELECT * FROM \"shop_t{}\" WHERE \"id\" = ? LIMIT 1)", other);
      // The statement is the fingerprint with its last `?` turned into the placeholder `%s`. Both
      // templates must keep a `?`, or the replace would throw.
      std::string statement = fingerprint;
      statement.replace(statement.rfind('?'), 1, "%s");
      // The parameter hash is drawn for each query, so the queries of a run share a fingerprint
      // and a code origin but not their parameters.
      out += fmt::format(
          R"({{"id":"{:016x}","kind":"sql","name":"SELECT {}","start":{},"duration":{},)"
          R"("attrs":{{"db.system":"postgresql","db.namespace":"shop","db.alias":"{}","server.address":"db",)"
          R"("server.port":5432,"db.statement":"{}","db.fingerprint":"{}","db.params_hash":"{:016x}",)"
          R"("code.origin":"{}"}}}})",
          next(), repeated ? std::string(table) : fmt::format("shop_t{}", other), start + 100 * q,
          slow_query && q == 9 ? 250'000 : 300 + next() % 4000, !repeated && q % 4 == 3 ? "replica" : "default",
          statement, fingerprint, next(),
          repeated ? fmt::format("shop/views/{}.py:42", table) : fmt::format("shop/models.py:{}", 100 + other));
    }
    // This r counts the commands and hides the parameter r, which only the SQL loop above uses.
    for (int r = 0; r < 5; ++r) {
      comma();
      out += fmt::format(R"({{"id":"{:016x}","kind":"redis","name":"GET","start":{},"duration":{},)"
                         R"("attrs":{{"db.statement":"GET session:{}","redis.key":"session:{}","server.address":"redis",)"
                         R"("server.port":6379}}}})",
                         next(), start + 1000 + 50 * r, 50 + next() % 500, next() % 100000, next() % 100000);
    }
    for (int c = 0; c < 3; ++c) {
      comma();
      out += fmt::format(R"({{"id":"{:016x}","kind":"cache","name":"get","start":{},"duration":{},)"
                         R"("attrs":{{"cache.op":"get","cache.key":"{}:{}:summary","cache.hit":{},"cache.system":"redis"}}}})",
                         next(), start + 1300 + 50 * c, 50 + next() % 500, table, next() % 100000,
                         next() % 3 != 0 ? "true" : "false");
    }
    for (int h = 0; h < 2; ++h) {
      comma();
      // A nonzero `w3c_out` both asks for the billing call and is its span id. Trace 15 passes
      // 0xBEEF00000000000F here, and trace 16 names the same value as its parent span.
      const bool to_billing = w3c_out != 0 && h == 0;
      // The 1.2 s duration and the 502 status apply to both calls and leave the trace's own status
      // alone: trace 23 is ok although its two HTTP calls return 502.
      out += fmt::format(
          R"({{"id":"{:016x}","kind":"http.client","name":"POST","start":{},"duration":{},)"
          R"("attrs":{{"http.request.method":"POST","url.full":"{}","server.address":"{}","server.port":{},)"
          R"("url.scheme":"{}","http.response.status_code":{},"w3c.span_id":"{:016x}"}}}})",
          next(), start + 2000 + 100 * h, n % 17 == 0 ? 1'200'000 : 10'000 + next() % 90'000,
          to_billing ? "http://billing:8000/invoices" : fmt::format("https://payments.example.com/v2/charges/{}", next() % 1000000),
          to_billing ? "billing" : "payments.example.com", to_billing ? 8000 : 443, to_billing ? "http" : "https",
          n % 23 == 0 ? 502 : 200, to_billing ? w3c_out : next());
    }
    // With the 20 calls above, the 30 spans that a shop request asks for make 50 in all.
    for (int a = 0; a < app; ++a) {
      comma();
      out += fmt::format(R"({{"id":"{:016x}","kind":"{}","name":"render part {}","start":{},"duration":{},)"
                         R"("attrs":{{"code.function":"render","code.lineno":{}}}}})",
                         next(), a % 2 == 0 ? "template" : "function", a, start + 3000 + 100 * a, 100 + next() % 1000,
                         100 + a);
    }
  }

  void add_logs(std::string& out, std::int64_t start, const char* logger, int count, bool error) {
    // Closes the span list, so no span may be added after this point.
    out += R"(],"logs":[)";
    for (int l = 0; l < count; ++l) {
      if (l != 0) out += ',';
      // Only the last log stands out: an error when the trace failed, otherwise a warning. The
      // others are info.
      const bool last = l == count - 1;
      out += fmt::format(R"({{"time":{},"level":"{}","logger":"{}","message":"processed item {} for customer {} in {} ms",)"
                         R"("attrs":{{"item_id":{},"thread":"MainThread"}}}})",
                         start + 1000 * l, last && error ? "error" : last ? "warning" : "info", logger, next() % 100000,
                         next() % 5000, next() % 300, next() % 100000);
    }
    out += "]";
  }

  // Starts with a comma because it follows the closed log list, and writes an empty list rather
  // than leaving the key out when nothing failed.
  static std::string errors(bool error, std::string_view type) {
    if (!error) return R"(,"errors":[])";
    return fmt::format(R"(,"errors":[{{"type":"{}","message":"it failed","frames":[]}}])", type);
  }

  std::string shop(int n, std::int64_t start) {
    const bool checkout = n % 10 == 5;
    // The conditional yields a temporary copy in both cases, and binding it to the const reference
    // keeps it alive until the function returns. For trace 23 the index is (2 + 3) % 5 = 0, so the
    // path becomes /orders/23.
    const Route& r = checkout ? Route{"POST", "/orders/{id}/checkout", "/orders/{}/checkout", "shop_payment"}
                              : kShopRoutes[(n / 10 + n % 10) % 5];
    const std::string path = fmt::format(fmt::runtime(r.path), n % 977);
    // The periods are independent, so they can coincide: trace 0 has the error, the slow query,
    // the slow HTTP calls, the 502 and ten repeats at once.
    const bool error = n % 31 == 0;
    std::string out = head(
        n, "http", fmt::format("{} {}", r.method, r.route), start, 20'000 + next() % 380'000, error,
        fmt::format(R"("http.method":"{}","http.route":"{}","http.path":"{}","http.status_code":{},)"
                    R"("code.view":"shop.views.{}","user.id":{},"service.name":"shop","telemetry.sdk.language":"python",)"
                    R"("process.runtime.version":"3.12.4","quillbrook.framework":"django 5.1.2",)"
                    R"("w3c.trace_id":"{:032x}")",
                    r.method, r.route, path, error ? 500 : 200, r.table, next() % 5000, w3c_trace_of(n)));
    add_calls(out, n, checkout ? 5 : (n / 10 + n % 10) % 5, start, r.table, n % 3 == 0 ? 10 : 4, 30,
              checkout ? w3c_span_of(n) : 0);
    add_logs(out, start, "shop.views", 10, error);
    out += errors(error, "ValueError");
    out += R"(,"links":[]})";
    return out;
  }

  // Called by the checkout just before it.
  std::string billing(int n, std::int64_t start) {
    const bool error = n % 47 == 0;
    std::string out =
        head(n, "http", "POST /invoices", start + 2500, 5'000 + next() % 60'000, error,
             fmt::format(R"("http.method":"POST","http.route":"/invoices","http.path":"/invoices",)"
                         R"("http.status_code":{},"service.name":"billing","telemetry.sdk.language":"go",)"
                         R"("process.runtime.version":"1.22.5","w3c.trace_id":"{:032x}","w3c.parent_span_id":"{:016x}")",
                         error ? 500 : 201, w3c_trace_of(n - 1), w3c_span_of(n - 1)));
    // The spans and logs take the same 2,500 µs shift as the head, so they do not start before the
    // request.
    add_calls(out, n, 6, start + 2500, "billing_line", 2, 10);
    add_logs(out, start + 2500, "billing.api", 4, error);
    out += errors(error, "InvoiceError");
    out += R"(,"links":[]})";
    return out;
  }

  std::string graphql(int n, std::int64_t start) {
    static constexpr const char* kOperations[] = {"query Orders", "query Products", "mutation AddToCart", "query Me"};
    const std::string_view op = kOperations[(n / 10) % 4];
    // The HTTP status stays 200 for a failed operation; the failure shows in the trace status, the
    // last log and the error entry.
    const bool error = n % 41 == 7;
    std::string out = head(
        n, "http", fmt::format("GraphQL {}", op), start, 10'000 + next() % 200'000, error,
        fmt::format(R"("http.method":"POST","http.route":"/graphql","http.path":"/graphql","http.status_code":200,)"
                    R"("service.name":"shop","graphql.operation":"{}","graphql.operation.type":"{}",)"
                    R"("graphql.document":"{} {{ id }}")",
                    op, op.substr(0, op.find(' ')), op));
    constexpr const char* kFields[] = {"Query.orders", "Order.items", "Order.customer"};
    // Three resolver spans each get four SQL children that share a fingerprint, 15 spans in all.
    // The short ids such as r1 and q12 are unique only within one trace, and parent_id refers to
    // them.
    for (int f = 0; f < 3; ++f) {
      out += fmt::format(R"({}{{"id":"r{}","kind":"function","name":"resolve {}","start":{},"duration":{},)"
                         R"("attrs":{{"graphql.field":"{}"}}}})",
                         f == 0 ? "" : ",", f, kFields[f], start + f * 1000, 800 + f * 300, kFields[f]);
      for (int q = 0; q < 4; ++q) {
        out += fmt::format(R"(,{{"id":"q{}{}","parent_id":"r{}","kind":"sql","name":"SELECT gql_{}","start":{},)"
                           R"("duration":{},"attrs":{{"db.system":"postgresql",)"
                           R"("db.statement":"SELECT * FROM \"gql_{}\" WHERE \"id\" = %s",)"
                           R"("db.fingerprint":"SELECT * FROM \"gql_{}\" WHERE \"id\" = ?",)"
                           R"("code.origin":"shop/schema.py:{}"}}}})",
                           f, q, f, f, start + f * 1000 + q * 100, 200 + next() % 2000, f, f, 20 + f);
      }
    }
    add_logs(out, start, "shop.graphql", 3, error);
    out += errors(error, "GraphQLError");
    out += R"(,"links":[]})";
    return out;
  }

  std::string task(int n, std::int64_t start) {
    static constexpr const char* kTasks[] = {"send_mail", "charge_card", "sync_inventory", "rebuild_index", "send_sms"};
    const bool failed = n % 11 == 8;
    // RETRY is tested first and does not depend on `failed`. Trace 8 is a RETRY with error status,
    // trace 78 a RETRY that is ok, and trace 118 a FAILURE.
    const char* state = n % 7 == 1 ? "RETRY" : failed ? "FAILURE" : "SUCCESS";
    std::string out = head(
        n, "task", kTasks[(n / 10) % 5], start, 5'000 + next() % 900'000, failed,
        fmt::format(R"("task.state":"{}","task.queue":"{}","task.system":"celery","task.queue_wait":{},)"
                    R"("task.id":"task-{}","service.name":"worker","telemetry.sdk.language":"python")",
                    state, n % 3 == 0 ? "mail" : "default", next() % 1'500'000, n));
    add_calls(out, n, 7, start, "shop_stock", n % 4 == 0 ? 8 : 2, 10);
    // Must pick the same traces as index 0 of kTasks. The leading comma relies on add_calls having
    // written spans already.
    if ((n / 10) % 5 == 0) {  // send_mail sends one
      out += fmt::format(R"(,{{"id":"{:016x}","kind":"mail","name":"send_mail","start":{},"duration":{},)"
                         R"("attrs":{{"mail.subject":"Order {} confirmed","mail.from":"shop@example.com",)"
                         R"("mail.to":["customer{}@example.com"],"mail.sent":{},"mail.html":"<p>Thanks</p>"}}}})",
                         next(), start + 5000, 1000 + next() % 5000, n, next() % 5000, failed ? "false" : "true");
    }
    add_logs(out, start, "worker.tasks", 5, failed);
    out += errors(failed, "TaskError");
    out += R"(,"links":[]})";
    return out;
  }

  std::string other(int n, std::int64_t start) {
    const bool error = n % 9 == 0;
    std::string out;
    // n / 10 picks the kind and n / 30 the variant within it: trace 9 is the websocket event
    // connect, 19 and 29 are a command and an rpc, and 39 is the event receive.
    switch ((n / 10) % 3) {
      case 0: {
        constexpr const char* kEvents[] = {"connect", "receive", "disconnect", "chat.message"};
        out = head(n, "websocket", "chat", start, 1'000 + next() % 50'000, error,
                   fmt::format(R"("code.view":"chat.consumers.ChatConsumer","ws.event":"{}","ws.path":"/ws/chat/{}",)"
                               R"("service.name":"shop")",
                               kEvents[(n / 30) % 4], n % 13));
        break;
      }
      case 1:
        out = head(n, "command", (n / 30) % 2 == 0 ? "migrate" : "nightly_report", start, 50'000 + next() % 5'000'000,
                   error, R"("command.name":"report","service.name":"worker")");
        break;
      default:
        out = head(n, "rpc", (n / 30) % 2 == 0 ? "/shop.Orders/Get" : "/shop.Users/Get", start, 2'000 + next() % 80'000,
                   error, R"("rpc.system":"grpc","service.name":"billing")");
    }
    add_calls(out, n, 8, start, "shop_order", 1, 4);
    add_logs(out, start, "shop.misc", 2, error);
    out += errors(error, "RuntimeError");
    out += R"(,"links":[]})";
    return out;
  }

  // The zero is a placeholder: build seeds the state before the first draw.
  std::uint64_t state_ = 0;
};

}  // namespace qb::bench
