/*
 * Makes traces from a number alone, writes them in bulk and compares what reads answer over them.
 * Many properties of trace n hang on remainders of n by small numbers, so values repeat and mix
 * while the same n gives the same bytes. varied_trace joins a head, spans and logs and decides
 * which traces call each other; write_varied_store adds them in batches to the read corpus. The
 * comparing functions turn answers into text and hold one against another: two ways of one read,
 * several pacings, page after page, or after each change to the file.
 */
#include "store/testing/varied_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "json/writer.hpp"
#include "store/read/read_corpus.hpp"
#include "store/testing/range_pacing.hpp"

namespace qb::store::testing {
namespace {

// The order counts: varied_trace pairs a caller with n % 3 == 0 and the next trace, so the first
// entry must be the shop and the second billing.
constexpr std::string_view kServices[] = {"shop", "billing", "admin"};
constexpr std::string_view kRoutes[] = {"/orders/{id}", "/users/{id}", "/cart", "/search"};
constexpr std::string_view kTemplates[] = {
    "SELECT * FROM orders WHERE id = ?", "SELECT * FROM users WHERE id = ?", "SELECT * FROM items",
    "UPDATE carts SET n = ?",            "INSERT INTO events VALUES (?)",    "SELECT 1"};
constexpr std::string_view kOrigins[] = {"shop/a.py:1", "shop/b.py:2", "billing/c.py:3"};
constexpr std::string_view kLoggers[] = {"shop", "billing.api", "worker"};

// The trace's calls: SQL with few templates, origins and durations (so that totals and maxima tie),
// Redis, a cache read with every outcome, and an outgoing call that may carry W3C ids on.
std::string spans_of(int n, std::int64_t start, bool calls_billing) {
  std::string spans;
  // The comma goes before each span but the first, so the mail span can be left out without a
  // stray comma. The caller adds the brackets.
  const auto add = [&spans](const std::string& span) {
    if (!spans.empty()) spans += ',';
    spans += span;
  };
  // One to five queries. Trace 7 has three (7 % 5 + 1): templates 1, 2 and 3, starting at +0, +0
  // and +100, lasting 1000, 2000 and 3000.
  for (int j = 0; j < n % 5 + 1; ++j) {
    const std::string_view fingerprint = kTemplates[(n + j) % 6];
    // The name is the template's first 13 characters, so three different templates are all named
    // "SELECT * FROM".
    add(fmt::format(R"({{"id":"s{}","kind":"sql","name":"{}","start":{},"duration":{},"attrs":{{"db.system":)"
                    R"("postgresql","db.alias":"{}","db.statement":"{}","db.fingerprint":"{}","code.origin":"{}"}}}})",
                    j, fingerprint.substr(0, 13), start + j / 2 * 100,
                    // Every fifth trace's first query is slow: one issue on many endpoints.
                    n % 5 == 0 && j == 0 ? 900'000 : 1000 * (1 + n * j % 3),
                    j % 2 == 0 ? "default" : "replica", fingerprint, fingerprint, kOrigins[(n + j) % 3]));
  }
  // Both Redis calls start together and last 500 and 1000, the shorter one first when n is even
  // and second when it is odd.
  for (int j = 0; j < 2; ++j) {
    add(fmt::format(R"({{"id":"r{}","kind":"redis","name":"GET","start":{},"duration":{},)"
                    R"("attrs":{{"db.statement":"GET k:{}","server.address":"redis","server.port":6379}}}})",
                    j, start + 300, 500 * (1 + (n + j) % 2), n % 7));
  }
  // The third case leaves the attribute out, which is not the same as a miss. The service also
  // goes by n % 3, so shop traces hit, billing traces miss and admin traces do not say.
  const std::string_view hit = n % 3 == 0 ? R"(,"cache.hit":true)" : n % 3 == 1 ? R"(,"cache.hit":false)" : "";
  add(fmt::format(R"({{"id":"c0","kind":"cache","name":"get","start":{},"duration":{},)"
                  R"("attrs":{{"cache.op":"get","cache.key":"order:{}","cache.system":"redis"{}}}}})",
                  start + 400, 100 * (1 + n % 2), n % 4, hit));
  // The span id is written whoever is called. It links two traces only when the next one names it
  // as its parent, as head_of does for a called trace.
  add(fmt::format(R"({{"id":"h0","kind":"http.client","name":"POST","start":{},"duration":{},"attrs":{{)"
                  R"("http.request.method":"POST","url.full":"{}","server.address":"{}","server.port":8000,)"
                  R"("w3c.span_id":"{:016x}"}}}})",
                  start + 500, 3000 + 1000 * (n % 2), calls_billing ? "http://billing:8000/pay" : "http://cdn:8000/x",
                  calls_billing ? "billing" : "cdn", 0xA000 + n));
  if (n % 11 == 0) {
    add(fmt::format(R"({{"id":"m0","kind":"mail","name":"send_mail","start":{},"duration":100,"attrs":{{)"
                    R"("mail.subject":"Order {}","mail.from":"shop@example.com","mail.to":["a@example.com"]}}}})",
                    start + 600, n));
  }
  return spans;
}

// Returns a whole JSON array, brackets included, unlike spans_of. Multiples of five carry both
// extra attributes, other even numbers only extra.user, the rest neither. The second line is an
// error for multiples of seven, the same traces that head_of gives the status "error".
std::string logs_of(int n, std::int64_t start) {
  const std::string_view attrs = n % 5 == 0   ? R"({"extra.Team":"core","extra.user":"u1"})"
                                 : n % 2 == 0 ? R"({"extra.user":"u2"})"
                                              : R"({"k":1})";
  return fmt::format(R"([{{"time":{},"level":"info","logger":"{}","message":"step {}","attrs":{}}},)"
                     R"({{"time":{},"level":"{}","logger":"{}","message":"done {}","attrs":{{}}}}])",
                     start + 10, kLoggers[n % 3], n, attrs, start + 20, n % 7 == 0 ? "error" : "info",
                     kLoggers[(n + 1) % 3], n);
}

// The head of trace n: its kind, name and attributes.
std::string head_of(int n, std::int64_t start, bool called) {
  const std::string_view service = kServices[n % 3];
  std::string attrs = fmt::format(R"("service.name":"{}","telemetry.sdk.language":"{}","process.runtime.version":)"
                                  R"("3.12.{}","quillbrook.framework":"django 5.{}")",
                                  service, n % 2 == 0 ? "python" : "go", n % 3, n % 2);
  if (n % 4 == 0) attrs += R"(,"service.role":"api")";
  if (n % 4 == 1) attrs += R"(,"service.role":"worker")";
  // A called trace takes over its caller's trace id and names the caller's outgoing span as
  // parent. Trace 4, called by trace 3, gets trace id 0xB003 and parent 0xA003, both of which
  // trace 3 wrote as its own.
  attrs += fmt::format(R"(,"w3c.trace_id":"{:032x}")", called ? 0xB000 + n - 1 : 0xB000 + n);
  if (called) attrs += fmt::format(R"(,"w3c.parent_span_id":"{:016x}")", 0xA000 + n - 1);
  std::string kind = "http";
  std::string name;
  // The last digit picks the kind of trace: 0 to 5 are plain requests, 6 to 9 the special ones. n
  // % 20 splits 6, 7 and 8 once more, so trace 8 is a websocket and trace 18 a command.
  switch (n % 10) {
    case 6: {
      const bool query = n % 20 == 6;
      name = query ? "GraphQL query A" : "GraphQL mutation B";
      attrs += fmt::format(R"(,"http.method":"POST","http.route":"/graphql","http.status_code":200,)"
                           R"("graphql.operation":"{}","graphql.operation.type":"{}")",
                           query ? "query A" : "mutation B", query ? "query" : "mutation");
      break;
    }
    case 7:
      kind = "task";
      name = n % 20 == 7 ? "send_mail" : "charge";
      attrs += fmt::format(R"(,"task.queue":"{}","task.state":"{}","task.system":"celery","task.queue_wait":{})",
                           n % 2 == 0 ? "mail" : "default", n % 3 == 0 ? "SUCCESS" : n % 3 == 1 ? "FAILURE" : "RETRY",
                           n * 10);
      break;
    case 8:
      kind = n % 20 == 8 ? "websocket" : "command";
      name = n % 20 == 8 ? "chat" : "migrate";
      attrs += n % 20 == 8 ? R"(,"code.view":"chat.Consumer","ws.event":"receive","ws.path":"/ws")"
                           : R"(,"command.name":"migrate")";
      break;
    case 9:
      kind = "rpc";
      name = "/svc.A/Get";
      attrs += R"(,"rpc.system":"grpc")";
      break;
    default: {
      // Dividing by 3 first keeps a route for three traces in a row, one of each service: traces
      // 0, 1 and 2 all serve /orders/{id}, trace 3 moves on to /users/{id}.
      const std::string_view route = kRoutes[n / 3 % 4];
      const std::string_view method = n % 2 == 0 ? "GET" : "POST";
      name = fmt::format("{} {}", method, route);
      attrs += fmt::format(R"(,"http.method":"{}","http.route":"{}","http.path":"{}","http.status_code":{})", method,
                           route, route, n % 7 == 0 ? 500 : 200);
    }
  }
  // Only the members, without the outer braces, as varied_trace puts spans and logs after them.
  // Padding to five digits makes ids sort as text in number order up to 99999.
  return fmt::format(R"("id":"v{:05}","kind":"{}","name":"{}","start":{},"duration":{},"status":"{}","attrs":{{{}}})",
                     n, kind, name, start, 10'000 * (1 + n % 4), n % 7 == 0 ? "error" : "ok", attrs);
}

}  // namespace

std::string varied_trace(int n) {
  // The division drops the remainder before the multiplication: traces 4 and 5 both start 2000 µs
  // after kVariedT0.
  const std::int64_t start = kVariedT0 + n / 2 * 1000;
  // A shop request calls billing, whose next trace is the request it called.
  const bool calls_billing = n % 3 == 0 && n % 10 <= 4;
  // The same condition as calls_billing, asked of trace n - 1; the two must change together. A
  // last digit of at most 4 in the caller keeps both traces among the plain requests of head_of.
  const bool called = n % 3 == 1 && (n - 1) % 10 <= 4;
  return fmt::format(R"({{{},"spans":[{}],"logs":{}}})", head_of(n, start, called), spans_of(n, start, calls_billing),
                     logs_of(n, start));
}

void write_varied_store(WrittenStore& store, int count) {
  write_read_corpus(store);
  store.store().set_max_traces(1'000'000);
  // A count of 120 gives batches of 50, 50 and 20. Traces sharing a start stay in one batch, and
  // so do a caller and its callee, since a batch ends on a number whose last digit is 9 and no
  // such trace calls.
  for (int first = 0; first < count; first += 50) {
    std::string batch = "[";
    for (int n = first; n < std::min(count, first + 50); ++n) {
      if (n != first) batch += ',';
      batch += varied_trace(n);
    }
    store.write(batch + "]");
  }
}

namespace {

// One answer and one error always differ, and the message then shows the error. Two errors are the
// same when their texts are, so a differing code alone goes unnoticed.
template <class T>
::testing::AssertionResult same_text(const std::expected<T, StoreError>& quick, const std::expected<T, StoreError>& plain,
                                     const std::function<std::string(const T&)>& text) {
  if (quick.has_value() != plain.has_value()) {
    return ::testing::AssertionFailure() << "one answered, the other failed: "
                                         << (quick ? plain.error().text() : quick.error().text());
  }
  const std::string got = quick ? text(*quick) : quick.error().text();
  const std::string want = plain ? text(*plain) : plain.error().text();
  if (got == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "quick:\n" << got << "\nplain:\n" << want;
}

}  // namespace

::testing::AssertionResult same_answer(const std::expected<json::Object, StoreError>& quick,
                                       const std::expected<json::Object, StoreError>& plain) {
  // T is spelled out because it cannot be deduced through std::function from a lambda.
  return same_text<json::Object>(quick, plain, [](const json::Object& o) { return json::to_compact(o); });
}

::testing::AssertionResult same_answer(const std::expected<std::vector<json::Object>, StoreError>& quick,
                                       const std::expected<std::vector<json::Object>, StoreError>& plain) {
  return same_text<std::vector<json::Object>>(quick, plain, [](const std::vector<json::Object>& rows) {
    return json::to_compact(json::Array(rows.begin(), rows.end()));
  });
}

::testing::AssertionResult same_in_ranges(const std::function<std::string()>& read) {
  std::string whole;
  {
    // The block ends this pacing before the loop sets its own; each guard covers a single read.
    ScopedWholeStatements statements;
    whole = read();
  }
  // The last size, 2^30, is meant to exceed any walk, so it tests walking itself without a cut.
  for (const std::int64_t entries : {std::int64_t{1}, std::int64_t{2}, std::int64_t{3}, std::int64_t{1} << 30}) {
    ScopedRangePacing pacing(entries);
    const std::string got = read();
    if (got != whole) {
      return ::testing::AssertionFailure() << "in ranges of " << entries << " entries:\n"
                                           << got << "\nin whole statements:\n"
                                           << whole;
    }
  }
  return ::testing::AssertionSuccess();
}

std::string every_page(
    const std::function<std::expected<CursorPage, StoreError>(std::optional<std::int64_t> before)>& page) {
  std::string text;
  std::optional<std::int64_t> before;
  for (;;) {
    auto got = page(before);
    // The pages read so far stay in the text, so two reads that fail on different pages do not
    // compare equal.
    if (!got) return text + "error: " + got.error().text();
    text += json::to_compact(json::Array(got->rows.begin(), got->rows.end()));
    if (!got->next) return text + " end";
    // A page's next is the start of its last row: a next that did not go down would page forever.
    if (before && *got->next >= *before) return text + " next does not go down";
    text += fmt::format(" next {}\n", *got->next);
    // Pages ending at 2000 and 1000 before a last one read as "[...] next 2000", "[...] next 1000"
    // and "[...] end"; a second 2000 would stop the loop instead.
    before = got->next;
  }
}

// Changes are not undone, so each check sees the earlier ones too and their order matters.
void after_each_change(sqlite::Connection& connection, std::span<const StoreChange> changes,
                       const std::function<void(const std::string& when)>& check) {
  check("as written");
  for (const auto& [name, sql] : changes) {
    auto stored = connection.execute(sql, "store an odd value");
    // ASSERT_TRUE returns from this function, so a refused change also skips the changes after it.
    ASSERT_TRUE(stored) << name << ": " << stored.error().text();
    check(name);
  }
}

}  // namespace qb::store::testing
