// Tool calls through dispatch_tool over stores written by the real writer, with the clocks of the
// server replaced: listings and traces as the client reads them, argument reading, which failure
// wins, and wait_for_trace's polls.
#include "mcp/tools/dispatch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "mcp/tools/wait_for_trace.hpp"
#include "store/read/clear_store.hpp"
#include "store/read/written_store.hpp"
#include "store/testing/store_test_support.hpp"

namespace qb::mcp {

// Stays in qb::mcp beside ToolOutcome, outside the unnamed namespace, because GoogleTest finds it
// by argument-dependent lookup when a comparison fails.
void PrintTo(const ToolOutcome& outcome, std::ostream* out) {
  // Indexed by the enum's value, so the names must keep the order of ToolOutcome::Kind, and a new
  // kind needs an entry here or the read runs past the end.
  constexpr const char* kKinds[] = {"Text", "Failure", "NoSuchTool"};
  *out << kKinds[static_cast<int>(outcome.kind)] << "(\"" << outcome.text << "\")";
}

namespace {

using namespace std::chrono_literals;
using store::testing::WrittenStore;

constexpr std::int64_t kStart = 1'718'000'000'000'000;  // the fixture's first trace
// Wall times are in microseconds, so this adds 180 s. Ages in the expected texts are cut down to
// whole minutes: a trace at kStart is 180 s old and reads 3m ago, one at kStart + 4 s is 176 s old
// and reads 2m ago.
constexpr std::int64_t kNow = kStart + 180'000'000;      // three minutes later

// Clocks a test drives: every sleep moves both clocks on and may run the test's hook, which stands
// for the app sending traces meanwhile.
struct FakeClock {
  // Microseconds, the unit of the traces' start times, so the two can be compared directly.
  std::int64_t wall = kNow;
  std::chrono::steady_clock::time_point monotonic{};
  // Counts the pauses over the clock's whole life. A fixture that shares one clock between calls
  // adds them all up.
  int sleeps = 0;
  // Gets the number of the pause just taken, counted from 1. Left empty when a test needs nothing
  // to happen meanwhile.
  std::function<void(int)> on_sleep;
};

// The three callbacks hold the clock by reference, so it must outlive the returned server. The
// tests declare the clock before the server or keep it in the fixture.
ToolServer server_for(const std::filesystem::path& dir, FakeClock& clock, bool show_values = false) {
  ToolServer server = new_tool_server(dir, show_values);
  server.clock = ToolClock{
      [&clock] { return clock.wall; },
      [&clock] { return clock.monotonic; },
      [&clock](std::chrono::nanoseconds pause) {
        // No real time passes: the pause is only added to both clocks, so a wait of two minutes
        // ends at once.
        clock.monotonic += pause;
        clock.wall += std::chrono::duration_cast<std::chrono::microseconds>(pause).count();
        ++clock.sleeps;
        // Runs after the clocks and the count have moved, so a trace the hook writes is in the
        // store before the poll that follows this pause.
        if (clock.on_sleep) clock.on_sleep(clock.sleeps);
      },
  };
  return server;
}

// Turns JSON text into the argument object. Text that isn't an object fails the test but still
// yields an empty object, because GoogleTest's ASSERT macros can't be used in a function that
// returns a value.
json::Object args(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.has_value() && parsed->as_object() != nullptr) << text;
  // Returns a copy, since the parsed value that owns the object ends with this function.
  return parsed && parsed->as_object() ? *parsed->as_object() : json::Object{};
}

ToolOutcome text(std::string t) { return ToolOutcome{ToolOutcome::Kind::kText, std::move(t)}; }
ToolOutcome failure(std::string t) { return ToolOutcome{ToolOutcome::Kind::kFailure, std::move(t)}; }

std::string plain(std::string_view id, std::int64_t start, std::string_view more = "") {
  return store::testing::trace_doc(id, start, more);
}

// One SQL span of an N+1: the same lookup from the same line, another parameter each time.
std::string book_query(int n, std::int64_t start) {
  // Each span lasts 2000 µs and starts 3000 µs after the one before, so the lookups never overlap:
  // n = 1 runs from start + 3000 to start + 5000. Three of them give the 6.0 ms of SQL in the
  // expected texts. The fingerprint and origin stay the same while the parameter and its hash
  // change with n. Doubled braces are fmt's escape for literal ones.
  return fmt::format(R"({{"id":"s{0}","parent_id":"root","kind":"sql","name":"SELECT book","start":{1},"duration":2000,)"
                     R"("attrs":{{"db.fingerprint":"SELECT * FROM book WHERE id = %s","db.params":[{0}],)"
                     R"("db.params_hash":"h{0}","code.origin":"app/views.py:42 in list_books",)"
                     R"("code.function":"list_books","code.filepath":"app/views.py","code.lineno":42}}}})",
                     n, start + n * 3000);
}

// A request that runs the lookup three times (an N+1 at the default thresholds) and logs a warning.
std::string books_trace(std::string_view id, std::int64_t start) {
  // The placeholders are filled in order, so the arguments below must follow the text. The view's
  // span id has to stay "root", the parent that book_query names. The last lookup ends 11,000 µs
  // after the start, well inside the view's 48,000 µs.
  return fmt::format(R"({{"id":"{}","kind":"http","name":"GET /books","start":{},"duration":50000,)"
                     R"("attrs":{{"http.route":"/books","http.method":"GET","http.path":"/books","http.status_code":200}},)"
                     R"("spans":[{{"id":"root","kind":"view","name":"list_books","start":{},"duration":48000}},{},{},{}],)"
                     R"("logs":[{{"time":{},"level":"warning","logger":"app.books","message":"slow shelf",)"
                     R"("attrs":{{"code.filepath":"app/views.py","code.lineno":40}}}}]}})",
                     id, start, start, book_query(1, start), book_query(2, start), book_query(3, start), start + 100);
}

// A store holding a few traces of a shop: the checkout of the store tests' fixture (an N+1, an
// error, a declined payment), a task and two plain requests.
class ShopStore : public ::testing::Test {
 protected:
  // The starts are one second apart: checkout at kStart, then the task, the two orders requests
  // and the books request at +4 s. The newest-first listings rest on this order, and the test of
  // the cleared store on the total of five.
  void SetUp() override {
    store_.write("[" + store::testing::testdata("checkout_trace.json") + "]");
    store_.write(R"([{"id":"01HZX3K8Q9V6W2T4N7R5M1C0T1","kind":"task","name":"send_invoice","start":1718000001000000,
                      "duration":2500000,"status":"error","attrs":{"task.state":"FAILURE","task.id":"c0ffee"}},
                     {"id":"01HZX3K8Q9V6W2T4N7R5M1C0G1","kind":"http","name":"GET /orders","start":1718000002000000,
                      "duration":45200,"attrs":{"http.method":"GET","http.path":"/orders","http.route":"/orders",
                      "http.status_code":200}},
                     {"id":"01HZX3K8Q9V6W2T4N7R5M1C0G2","kind":"http","name":"GET /orders","start":1718000003000000,
                      "duration":15000,"attrs":{"http.method":"GET","http.path":"/orders","http.route":"/orders",
                      "http.status_code":200}}])");
    store_.write("[" + books_trace("01HZX3K8Q9V6W2T4N7R5M1C0B1", kStart + 4'000'000) + "]");
  }
  [[nodiscard]] std::filesystem::path dir() const { return store_.file().parent_path(); }
  // Builds a fresh server for each call but shares clock_, so time and the count of sleeps carry
  // over between calls in one test.
  ToolOutcome call(std::string_view tool, std::string_view arguments = "{}") {
    return dispatch_tool(server_for(dir(), clock_), tool, args(arguments));
  }

  WrittenStore store_;
  FakeClock clock_;
};

// What get_trace prints for the checkout before the part its focus chooses. The sql, logs and tree
// focuses all expect it unchanged.
constexpr std::string_view kCheckoutHead =
    "01HZX3K8Q9V6W2T4N7R5M1C0PA  POST /orders/42/checkout → 500 · 184 ms · 3 SQL (2.7 ms) · view shop.views.checkout\n"
    "\n"
    "issues (1):\n"
    "  error  PaymentError: declined\n"
    "      fingerprint 2f2d3904d2ad1500\n"
    "\n"
    "error (unhandled): PaymentError: declined\n"
    "\n";

// Follows one store through the listing tools. A search that finds nothing is a normal answer,
// while a refused filter or an issue that doesn't exist is a failure.
TEST_F(ShopStore, ListsTracesAndIssues) {
  EXPECT_EQ(call("find_traces"),
            text("traces (5, newest first):\n"
                 "01HZX3K8Q9V6W2T4N7R5M1C0B1  GET /books → 200 · 50.0 ms · 3 SQL (6.0 ms) · issues: n+1 · 2m ago\n"
                 "01HZX3K8Q9V6W2T4N7R5M1C0G2  GET /orders → 200 · 15.0 ms · 2m ago\n"
                 "01HZX3K8Q9V6W2T4N7R5M1C0G1  GET /orders → 200 · 45.2 ms · 2m ago\n"
                 "01HZX3K8Q9V6W2T4N7R5M1C0T1  task send_invoice (failure) · 2500 ms · 2m ago\n"
                 "01HZX3K8Q9V6W2T4N7R5M1C0PA  POST /orders/42/checkout → 500 · 184 ms · 3 SQL (2.7 ms) · "
                 "issues: error · 3m ago"));
  // Both orders requests match the route, and the limit keeps the newer one, which started at +3
  // s.
  EXPECT_EQ(call("find_traces", R"({"query":"route:/orders","limit":1})"),
            text("traces (1, newest first):\n"
                 "01HZX3K8Q9V6W2T4N7R5M1C0G2  GET /orders → 200 · 15.0 ms · 2m ago"));
  EXPECT_EQ(call("find_traces", R"({"query":"kind:websocket"})"), text("No traces match."));
  EXPECT_EQ(call("list_issues"),
            text("issues (2, most recent first):\n"
                 "n+1  N+1: 3 similar queries · SELECT book\n"
                 "    at app/views.py:42 in list_books\n"
                 "    fix: Load the related rows with the parent rows (a join, or one batched query) instead of one "
                 "query per row.\n"
                 "    1× · last 2m ago · on GET /books · fingerprint e7a1606e5684d95a\n"
                 "error  PaymentError: declined\n"
                 "    1× · last 3m ago · on POST /orders/{id}/checkout · fingerprint 2f2d3904d2ad1500"));
  EXPECT_EQ(call("list_issues", R"({"query":"kind:slow-sql"})"), text("No issues."));
  // Shared by the full listing and the filtered one below, so both must print the row the same
  // way.
  const std::string checkout =
      "POST /orders/{id}/checkout · 1 call · p50 184 ms · p95 184 ms · 3.0 SQL avg · 1 errors · last 3m ago";
  // Busiest goes by time spent, not by number of calls: one checkout of 184 ms comes before two
  // orders requests with 60.2 ms together, then books with 50 ms. Of the two orders durations,
  // 15.0 and 45.2 ms, the p50 shown is the upper one. The task has no row here.
  EXPECT_EQ(call("list_endpoints"), text("endpoints (3, busiest first):\n" + checkout +
                                         "\n"
                                         "GET /orders · 2 calls · p50 45.2 ms · p95 45.2 ms · last 2m ago\n"
                                         "GET /books · 1 call · p50 50.0 ms · p95 50.0 ms · 3.0 SQL avg · 1 with issues · "
                                         "last 2m ago"));
  // The lower-case method still finds the POST endpoint, and a limit of 0 gives one row rather
  // than none.
  EXPECT_EQ(call("list_endpoints", R"({"query":"method:post","limit":0})"),
            text("endpoints (1, busiest first):\n" + checkout));
  EXPECT_EQ(call("list_endpoints", R"({"query":"route:/nowhere"})"), text("No endpoints."));
  // The filters offered are fewer than those find_traces names when it refuses the same query, so
  // each search has a list of its own.
  EXPECT_EQ(call("list_endpoints", R"({"query":"bogus:1"})"),
            failure("Unknown filter 'bogus'. Use one of: method, route, service, since, until"));
  // Sorted by total time: 120, 6.0, 1.5, 1.2 and 0.1 ms. SQL calls are grouped by database and
  // statement, so the checkout's three queries make two rows, ×2 on replica and ×1 on default,
  // whose 1.5 and 1.2 ms add up to the 2.7 ms in its trace line.
  EXPECT_EQ(call("list_calls"),
            text("calls (5, heaviest first):\n"
                 "http pay.example · ×1 in 1 trace · up to 1 per trace · total 120 ms · slowest 120 ms\n"
                 "    https://pay.example/charges/991\n"
                 "    e.g. trace 01HZX3K8Q9V6W2T4N7R5M1C0PA · call:7973647e149a281b\n"
                 "sql default · ×3 in 1 trace · up to 3 per trace · total 6.0 ms · slowest 2.0 ms · "
                 "app/views.py:42 in list_books\n"
                 "    SELECT * FROM book WHERE id = %s\n"
                 "    e.g. trace 01HZX3K8Q9V6W2T4N7R5M1C0B1 · call:9bf86b5f129842b4\n"
                 "sql replica · ×2 in 1 trace · up to 2 per trace · total 1.5 ms · slowest 0.8 ms · shop/views.py:44\n"
                 "    SELECT * FROM items WHERE order_id = %s\n"
                 "    e.g. trace 01HZX3K8Q9V6W2T4N7R5M1C0PA · call:966562cf47a006e2\n"
                 "sql default · ×1 in 1 trace · up to 1 per trace · total 1.2 ms · slowest 1.2 ms · shop/views.py:41\n"
                 "    SELECT * FROM orders WHERE id = %s\n"
                 "    e.g. trace 01HZX3K8Q9V6W2T4N7R5M1C0PA · call:0e6393e0789c01b1\n"
                 "cache default · ×1 in 1 trace · up to 1 per trace · total 0.1 ms · slowest 0.1 ms\n"
                 "    cart:{id}\n"
                 "    e.g. trace 01HZX3K8Q9V6W2T4N7R5M1C0PA · call:a733cc6b60cc5825"));
  // The sample's `call:` filter finds the traces that made the call.
  EXPECT_EQ(call("find_traces", R"({"query":"call:966562cf47a006e2"})").text,
            "traces (1, newest first):\n01HZX3K8Q9V6W2T4N7R5M1C0PA  POST /orders/42/checkout → 500 · 184 ms · "
            "3 SQL (2.7 ms) · issues: error · 3m ago");
  EXPECT_EQ(call("list_calls", R"({"query":"system:redis"})"), text("No calls."));
  // The books request's warning is the newest record, so it heads the full listing and is also the
  // one left at a limit of 1.
  const std::string shelf = "2m ago warning app.books: slow shelf · GET /books (01HZX3K8Q9V6W2T4N7R5M1C0B1)";
  EXPECT_EQ(call("search_logs"),
            text("logs (3, newest first):\n" + shelf +
                 "\n"
                 "2m ago WARNING shop.payments: charge declined · POST /orders/{id}/checkout (01HZX3K8Q9V6W2T4N7R5M1C0PA)\n"
                 "2m ago info shop.orders: checkout started · POST /orders/{id}/checkout (01HZX3K8Q9V6W2T4N7R5M1C0PA)"));
  EXPECT_EQ(call("search_logs", R"({"query":"level>=warning","limit":1})"), text("logs (1, newest first):\n" + shelf));
  EXPECT_EQ(call("search_logs", R"({"query":"\"no such words\""})"), text("No log records match."));
  // The spaces around the fingerprint are trimmed before the lookup.
  EXPECT_EQ(call("get_issue", R"({"fingerprint":" 2f2d3904d2ad1500 "})"),
            text("error  PaymentError: declined\n"
                 "    1× · last 3m ago · on POST /orders/{id}/checkout · fingerprint 2f2d3904d2ad1500\n"
                 "first seen 3m ago\n"
                 "\n"
                 "latest traces:\n"
                 "  01HZX3K8Q9V6W2T4N7R5M1C0PA  POST /orders/42/checkout → 500 · 184 ms · 3 SQL (2.7 ms) · "
                 "issues: error · 3m ago"));
  EXPECT_EQ(call("get_issue", R"({"fingerprint":"0000000000000000"})"),
            failure("No issue 0000000000000000: list_issues lists them."));
}

// The checkout enqueued the task: each trace's view ends with the other.
constexpr std::string_view kEnqueuedTask =
    "\n\nenqueued (1):\n  01HZX3K8Q9V6W2T4N7R5M1C0T1  task send_invoice (failure) · 2500 ms · 2m ago";

// The same traces in each focus: the focus changes the middle of the answer, while the head and
// the links between request and task stay.
TEST_F(ShopStore, GetsTracesInEachFocus) {
  // The head prints the document's status, error, while the list row for the same task in
  // kEnqueuedTask prints its task state, failure. The texts differ on purpose of the data, so one
  // can't be built from the other.
  EXPECT_EQ(call("get_trace", R"({"id":"01HZX3K8Q9V6W2T4N7R5M1C0T1","focus":"logs"})"),
            text("01HZX3K8Q9V6W2T4N7R5M1C0T1  task send_invoice (error) · 2500 ms\n"
                 "\n"
                 "issues: none\n"
                 "\n"
                 "logs: none\n"
                 "\n"
                 "enqueued by: 01HZX3K8Q9V6W2T4N7R5M1C0PA  POST /orders/42/checkout → 500 · 184 ms · 3 SQL (2.7 ms) · "
                 "issues: error · 3m ago"));
  // Without a focus the issues view is shown: a tree cut to what matters and logs from warning up.
  // The three lookups fold into one line, ×3, with their durations summed to 6.0 ms.
  EXPECT_EQ(call("get_trace", R"({"id":"01HZX3K8Q9V6W2T4N7R5M1C0B1"})"),
            text("01HZX3K8Q9V6W2T4N7R5M1C0B1  GET /books → 200 · 50.0 ms · 3 SQL (6.0 ms)\n"
                 "\n"
                 "issues (1):\n"
                 "  n+1  N+1: 3 similar queries · SELECT book\n"
                 "      at app/views.py:42 in list_books\n"
                 "      fix: Load the related rows with the parent rows (a join, or one batched query) instead of one "
                 "query per row.\n"
                 "      fingerprint e7a1606e5684d95a\n"
                 "\n"
                 "tree (issues, errors and the slow branches):\n"
                 "  view list_books · 48.0 ms\n"
                 "    sql SELECT book ×3 · 6.0 ms  [n+1] — app/views.py:42 in list_books\n"
                 "\n"
                 "logs from warning (1):\n"
                 "  warning app.books: slow shelf (app/views.py:40)"));
  // Statements are sorted by total time, so the one run twice for 1.5 ms comes before the single
  // 1.2 ms query.
  EXPECT_EQ(call("get_trace", R"({"id":"01HZX3K8Q9V6W2T4N7R5M1C0PA","focus":"sql"})"),
            text(std::string(kCheckoutHead) +
                 "SQL: 3 queries, 2 statements, 2.7 ms\n"
                 "  ×2 · 1.5 ms · shop/views.py:44\n"
                 "    SELECT * FROM items WHERE order_id = %s\n"
                 "  ×1 · 1.2 ms · shop/views.py:41\n"
                 "    SELECT * FROM orders WHERE id = %s" +
                 std::string(kEnqueuedTask)));
  // Unlike the default view, this focus also lists records below warning, here the info line.
  EXPECT_EQ(call("get_trace", R"({"id":"01HZX3K8Q9V6W2T4N7R5M1C0PA","focus":"logs"})"),
            text(std::string(kCheckoutHead) +
                 "logs (2):\n"
                 "  info shop.orders: checkout started\n"
                 "  WARNING shop.payments: charge declined" +
                 std::string(kEnqueuedTask)));
  // The focus is trimmed before it is matched. This tree also keeps fast branches such as the 0.1
  // ms cache read, and still folds the two item queries into one line.
  EXPECT_EQ(call("get_trace", R"({"id":"01HZX3K8Q9V6W2T4N7R5M1C0PA","focus":" tree "})"),
            text(std::string(kCheckoutHead) +
                 "tree:\n"
                 "  sql SELECT orders · 1.2 ms — shop/views.py:41\n"
                 "  sql SELECT items ×2 · 1.5 ms  [error] — shop/views.py:44\n"
                 "  cache get cart · 0.1 ms\n"
                 "  http.client POST https://pay.example/charges · 120 ms\n"
                 "  mail send receipt · 3.0 ms\n"
                 "  task.enqueue send_invoice · 0.4 ms\n"
                 "  template render checkout.html · 5.0 ms" +
                 std::string(kEnqueuedTask)));
  // The change in time is -4.8 ms of 50.0 ms, or -9.6%, printed as -10%. An issue found only in
  // the before trace counts as fixed, and a statement absent from one side is shown as ×0 there.
  EXPECT_EQ(call("compare_traces", R"({"before":"01HZX3K8Q9V6W2T4N7R5M1C0B1","after":"01HZX3K8Q9V6W2T4N7R5M1C0G1"})"),
            text("before  01HZX3K8Q9V6W2T4N7R5M1C0B1  GET /books → 200 · 50.0 ms · 3 SQL (6.0 ms)\n"
                 "after   01HZX3K8Q9V6W2T4N7R5M1C0G1  GET /orders → 200 · 45.2 ms\n"
                 "\n"
                 "time: 50.0 ms → 45.2 ms (-10%)\n"
                 "SQL: 3 → 0 queries (-100%), 6.0 ms → 0.0 ms\n"
                 "issues: 1 → 0 (1 fixed, 0 new, 0 still there)\n"
                 "  fixed  n+1  N+1: 3 similar queries · SELECT book — app/views.py:42 in list_books\n"
                 "statements that changed (1):\n"
                 "  ×3 → ×0  SELECT * FROM book WHERE id = %s"));
}

// Pins which failure is reported when several could be, and that text arguments are trimmed before
// they are judged.
TEST_F(ShopStore, FailuresOfArgumentsAndDocuments) {
  // Holds the trimmed id, so the case that asks for " NOPE " also checks the trimming.
  const ToolOutcome no_trace = failure("No trace NOPE: find_traces lists the recent ones.");
  struct Case {
    const char* name;
    const char* tool;
    const char* args;
    ToolOutcome want;
  };
  // compare_traces loads the before trace ahead of looking at after: with both wrong, the client
  // hears of before first. An id that is blank or no string is treated as missing.
  const Case cases[] = {
      {"a focus in capitals", "get_trace", R"({"id":"01HZX3K8Q9V6W2T4N7R5M1C0B1","focus":"SQL"})",
       failure("focus is one of issues, tree, sql, logs; not SQL")},
      {"an unknown trace", "get_trace", R"({"id":" NOPE "})", no_trace},
      {"a blank id", "get_trace", R"({"id":" \t "})", failure("id is required")},
      {"an id that is no string", "get_trace", R"({"id":7})", failure("id is required")},
      {"an unknown before, even without after", "compare_traces", R"({"before":"NOPE"})", no_trace},
      {"after missing once before loaded", "compare_traces", R"({"before":"01HZX3K8Q9V6W2T4N7R5M1C0B1"})",
       failure("after is required")},
      {"an unknown after", "compare_traces", R"({"before":"01HZX3K8Q9V6W2T4N7R5M1C0B1","after":"NOPE"})", no_trace},
      {"an unknown after to wait for fails at once", "wait_for_trace", R"({"after":"NOPE"})", no_trace},
      {"get_issue without fingerprint", "get_issue", "{}", failure("fingerprint is required")},
      {"a search the language refuses: its message unchanged", "find_traces", R"({"query":"bogus:1"})",
       failure("Unknown filter 'bogus'. Use one of: cache, call, db, duration, has, kind, method, name, operation, "
               "path, peer, queries, queue, route, service, since, state, status, system, task, trace, until, user, "
               "view")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.tool, c.args), c.want);
  }
  // The clock is shared by all the cases, so this also shows that wait_for_trace gave up on the
  // unknown reference before its first pause.
  EXPECT_EQ(clock_.sleeps, 0);
  // A focus that is no text reads as none: the default view.
  EXPECT_EQ(call("get_trace", R"({"id":"01HZX3K8Q9V6W2T4N7R5M1C0B1","focus":3})"),
            call("get_trace", R"({"id":"01HZX3K8Q9V6W2T4N7R5M1C0B1","focus":"issues"})"));
}

// The trace view must bear any stored document: text that isn't JSON is a failure, but JSON of the
// wrong shape still renders, with blanks for what can't be read.
TEST_F(ShopStore, StoredDocumentsOfAnyShape) {
  auto db = store::testing::connect(store_.file());
  struct Case {
    const char* doc;
    ToolOutcome want;
  };
  // In the first document the n could begin null, so the error is at the o in column 2. An array
  // instead of an object reads as a trace with no fields. In the last, the duration "x" counts as
  // 0, while the one entry in issues is still counted and prints blank lines because 7 has no
  // fields.
  const Case cases[] = {
      {"not json", failure("trace 01HZX3K8Q9V6W2T4N7R5M1C0G1 can't be read: invalid literal at line 1 column 2")},
      {"[1,2]", text("    · 0.0 ms\n\nissues: none\n\ntree:\n")},
      {R"({"id":5,"kind":[],"name":{},"duration":"x","spans":{"a":1},"issues":[7],"errors":"e","logs":null})",
       text("    · 0.0 ms\n\nissues (1):\n    \n      fingerprint \n\ntree:\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    // Overwrites the document in place, past the writer. The text goes into the SQL between single
    // quotes, so no case may contain one. Stops on failure, as the call would otherwise read the
    // previous case's document.
    ASSERT_TRUE(
        db.execute(fmt::format("UPDATE traces SET doc = '{}' WHERE id = '01HZX3K8Q9V6W2T4N7R5M1C0G1'", c.doc), "doc"));
    EXPECT_EQ(call("get_trace", R"({"id":"01HZX3K8Q9V6W2T4N7R5M1C0G1","focus":"tree"})"), c.want);
  }
}

TEST_F(ShopStore, AClearedStoreHasNothingToShow) {
  // The five traces written by SetUp. Stops here if the count differs, since the answers below
  // assume an empty store.
  ASSERT_EQ(store::clear_store(store_.reader()), 5);
  struct Case {
    const char* tool;
    const char* args;
    ToolOutcome want;
  };
  // A cleared store still exists, so the tools must answer that nothing matches rather than that
  // there is no store. Issues, endpoints, calls and logs go with their traces.
  const Case cases[] = {
      {"find_traces", "{}", text("No traces match.")},
      {"list_issues", "{}", text("No issues.")},
      {"list_endpoints", "{}", text("No endpoints.")},
      {"list_calls", "{}", text("No calls.")},
      {"search_logs", "{}", text("No log records match.")},
      {"get_issue", R"({"fingerprint":"2f2d3904d2ad1500"})", failure("No issue 2f2d3904d2ad1500: list_issues lists them.")},
      {"get_trace", R"({"id":"01HZX3K8Q9V6W2T4N7R5M1C0B1"})",
       failure("No trace 01HZX3K8Q9V6W2T4N7R5M1C0B1: find_traces lists the recent ones.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(call(c.tool, c.args), c.want);
  }
}

// A name of 1 MiB must not get past the answer limit, whichever part of the view prints it.
TEST_F(ShopStore, HugeNamesAreCutWithTheAnswer) {
  const std::string huge(1 << 20, 'n');
  // The same text stands in five places, so the document is over 5 MiB and each focus below meets
  // at least one huge field.
  const std::string doc = fmt::format(
      R"({{"id":"01HZX3K8Q9V6W2T4N7R5M1C0G1","kind":"http","name":"{0}","duration":10,)"
      R"("spans":[{{"id":"a","kind":"sql","name":"{0}","duration":10,"attrs":{{"db.statement":"{0}"}}}}],)"
      R"("logs":[{{"level":"error","logger":"{0}","message":"{0}"}}]}})",
      huge);
  auto db = store::testing::connect(store_.file());
  ASSERT_TRUE(db.execute(fmt::format("UPDATE traces SET doc = '{}' WHERE id = '01HZX3K8Q9V6W2T4N7R5M1C0G1'", doc), "doc"));
  for (const char* focus : {"issues", "sql", "logs"}) {
    SCOPED_TRACE(focus);
    const ToolOutcome answer =
        call("get_trace", fmt::format(R"({{"id":"01HZX3K8Q9V6W2T4N7R5M1C0G1","focus":"{}"}})", focus));
    EXPECT_EQ(answer.kind, ToolOutcome::Kind::kText);
    // Measured in bytes and including the closing notice, so the bound leaves some room for it.
    EXPECT_LT(answer.text.size(), 16100u);
    // A cut answer stays a normal text, and this closing notice is how the client learns that
    // something is left out.
    EXPECT_TRUE(answer.text.ends_with(" more characters (a narrower query or focus shows the rest)")) << answer.text;
  }
}

// The link appears only while console.addr in the store directory holds an address.
TEST_F(ShopStore, LinksIntoTheConsoleWhenOneIsServed) {
  const std::string id = "01HZX3K8Q9V6W2T4N7R5M1C0G2";
  // The id is sent with spaces around it, so the link expected at the end also proves that it is
  // built from the trimmed id.
  const auto answer = [&] { return call("get_trace", R"({"id":" 01HZX3K8Q9V6W2T4N7R5M1C0G2 "})").text; };
  const std::string bare = answer();
  EXPECT_EQ(bare.find("console:"), std::string::npos) << bare;
  for (const char* blank : {"", " \n\t"}) {
    // The unnamed stream closes at the end of the statement, so the file is complete before
    // answer() reads it. Opening it anew also replaces what the last round wrote.
    std::ofstream(dir() / "console.addr") << blank;
    EXPECT_EQ(answer(), bare);
  }
  // The address ends in a slash and a newline. Both must be dropped before the path is added, or
  // the link would hold a double slash or a line break.
  std::ofstream(dir() / "console.addr") << "http://127.0.0.1:8765/\n";
  EXPECT_EQ(answer(), bare + "\n\nconsole: http://127.0.0.1:8765/#/t/" + id);
}

// Shows where each tool checks for the store relative to its arguments, by giving some calls both
// faults at once.
TEST(ToolDispatch, WithoutAStoreEveryToolSaysSoInItsTurn) {
  const store::testing::TempDir tmp;
  const std::filesystem::path dir = tmp.path() / "absent";
  FakeClock clock;
  const ToolServer server = server_for(dir, clock);
  const ToolOutcome no_store = failure(fmt::format(
      "No traces yet: {} has no store. Run the app with Quillbrook and make a request.", dir.string()));
  const ToolOutcome no_such = ToolOutcome{ToolOutcome::Kind::kNoSuchTool, "Find_traces"};
  struct Case {
    const char* tool;
    const char* args;
    ToolOutcome want;
  };
  // The listings and get_issue report the missing store first. get_trace and compare_traces first
  // ask for id and before, but a missing after is not mentioned until the store has been found.
  // Names must match in full and in case, so one wrong capital or one extra letter finds no tool.
  const Case cases[] = {
      {"find_traces", R"({"limit":"x"})", no_store},
      {"list_issues", "{}", no_store},
      {"list_endpoints", "{}", no_store},
      {"list_calls", "{}", no_store},
      {"search_logs", "{}", no_store},
      {"get_issue", "{}", no_store},  // the store before the missing fingerprint
      {"get_trace", "{}", failure("id is required")},  // the missing id before the store
      {"get_trace", R"({"id":"X"})", no_store},
      {"compare_traces", R"({"after":"X"})", failure("before is required")},
      {"compare_traces", R"({"before":"X"})", no_store},
      {"wait_for_trace", R"({"after":"X"})", no_store},
      {"Find_traces", "{}", no_such},
      {"find_tracess", "{}", ToolOutcome{ToolOutcome::Kind::kNoSuchTool, "find_tracess"}},
      {"", "{}", ToolOutcome{ToolOutcome::Kind::kNoSuchTool, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.tool, c.args));
    EXPECT_EQ(dispatch_tool(server, c.tool, args(c.args)), c.want);
  }
  // With a reference trace to look up, wait_for_trace fails at once instead of polling for a store
  // to appear.
  EXPECT_EQ(clock.sleeps, 0);
  // Reading tools must leave the disk as it was and not create the directory they looked for.
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// A store that exists but can't be opened must not be reported as missing.
TEST(ToolDispatch, AStoreThatCannotBeReadIsNamedWithSqlitesWords) {
  const store::testing::TempDir tmp;
  std::filesystem::create_directories(store::store_path(tmp.path()));  // a directory where the file belongs
  FakeClock clock;
  const ToolServer server = server_for(tmp.path(), clock);
  for (const char* tool : {"find_traces", "list_issues", "get_trace", "wait_for_trace"}) {
    SCOPED_TRACE(tool);
    // One object serves all four tools: get_trace needs id and wait_for_trace needs after, and the
    // two listings ignore both.
    const ToolOutcome outcome = dispatch_tool(server, tool, args(R"({"id":"X","after":"X"})"));
    EXPECT_EQ(outcome.kind, ToolOutcome::Kind::kFailure);
    // Only the prefix is compared, because the rest is SQLite's own message.
    EXPECT_TRUE(outcome.text.starts_with("the store can't be read: ")) << outcome.text;
  }
}

TEST(ToolDispatch, IntegerArgumentsClampOrFallBack) {
  WrittenStore store;
  std::vector<std::string> traces;
  // Sixty traces are more than the largest limit, so a result of 50 shows the cap and not the end
  // of the data.
  for (int i = 0; i < 60; ++i) traces.push_back(plain(fmt::format("T{:02}", i), kStart + i));
  store.write(fmt::format("[{}]", fmt::join(traces, ",")));
  FakeClock clock;
  const ToolServer server = server_for(store.file().parent_path(), clock);
  struct Case {
    // Raw JSON text, so that a case can hold a string, a boolean or a number too large for int64.
    const char* limit;
    int rows;
  };
  // Integers are clamped to 1 through 50, and anything else falls back to the default of 10, even
  // 5.0 and the string "5". The largest unsigned 64-bit value doesn't fit a signed one and so
  // falls back, while the smallest signed value fits and is clamped to 1.
  const Case cases[] = {{"0", 1},     {"-3", 1},    {"1000", 50}, {"7", 7},
                        {"5.0", 10},  {"\"5\"", 10}, {"true", 10}, {"18446744073709551615", 10},
                        {"-9223372036854775808", 1}, {"null", 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    const ToolOutcome found = dispatch_tool(server, "find_traces", args(fmt::format(R"({{"limit":{}}})", c.limit)));
    EXPECT_TRUE(found.text.starts_with(fmt::format("traces ({}, newest first):\n", c.rows))) << found.text;
  }
  EXPECT_TRUE(dispatch_tool(server, "find_traces", {}).text.starts_with("traces (10, newest first):\n"));
}

// The matching part is put straight after the word trace, so it is either empty or begins with a
// space.
std::string timeout_text(std::string_view matching, int seconds) {
  return fmt::format("No new trace{} in {} s. Is the app running with Quillbrook, and did the request reach it? "
                     "find_traces shows what was recorded.",
                     matching, seconds);
}

// The directory has no store, yet without a reference trace the tool keeps polling until the
// deadline, as the app may still create one.
TEST(WaitForTrace, TimesOutOnTheMonotonicClock) {
  const store::testing::TempDir tmp;
  struct Case {
    const char* args;
    int sleeps;  // a poll at once and one after every 200 ms pause until the deadline
    std::string want;
  };
  // The time-out is clamped to 1 through 120 s and is 30 s when not given. At 200 ms a pause, that
  // makes 5, 600 and 150 sleeps. A blank query counts as none, and another is trimmed before it is
  // quoted in the message.
  const Case cases[] = {
      {R"({"timeout_s":0})", 5, timeout_text("", 1)},
      {R"({"timeout_s":500,"query":" route:/x "})", 600, timeout_text(" matching `route:/x`", 120)},
      {R"({"query":"  "})", 150, timeout_text("", 30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // A new clock for each case, so that the count of sleeps starts from zero.
    FakeClock clock;
    EXPECT_EQ(dispatch_tool(server_for(tmp.path(), clock), "wait_for_trace", args(c.args)), failure(c.want));
    EXPECT_EQ(clock.sleeps, c.sleeps);
  }
}

// Traces can arrive faster than the polls. The tool then picks the earliest new one, but only from
// the twenty newest it lists.
TEST(WaitForTrace, AnswersTheEarliestNewTraceAmongTheNewestTwenty) {
  WrittenStore store;
  store.write("[" + plain("REF", kStart) + "]");
  FakeClock clock;
  clock.on_sleep = [&](int sleep) {
    // Writes once, during the second pause, so the first two polls find nothing new and the third
    // finds everything together.
    if (sleep != 2) return;
    // Starts in the same microsecond as the reference, which doesn't count as later, so it must
    // not be the answer.
    std::vector<std::string> traces = {plain("SAME_START", kStart)};
    // Of N01 to N25 the twenty newest are N06 to N25, which makes N06 the expected answer. All of
    // them began before the call by the wall clock, so with a reference trace only its start
    // matters.
    for (int i = 1; i <= 25; ++i) traces.push_back(plain(fmt::format("N{:02}", i), kStart + i * 1'000'000));
    store.write(fmt::format("[{}]", fmt::join(traces, ",")));
  };
  const ToolOutcome found =
      dispatch_tool(server_for(store.file().parent_path(), clock), "wait_for_trace", args(R"({"after":"REF"})"));
  EXPECT_EQ(found, text("N06  http GET / · 0.0 ms\n\nissues: none\n\ntree (issues, errors and the slow branches):\n"));
  EXPECT_EQ(clock.sleeps, 2);
}

// With no reference trace, the wall clock at the moment of the call is the bound.
TEST(WaitForTrace, WithoutAfterOnlyTracesThatBeganAfterTheCall) {
  WrittenStore store;
  store.write("[" + plain("OLD", kNow - 60'000'000) + "]");
  FakeClock clock;
  clock.on_sleep = [&](int sleep) {
    // Reaches the store after the call but started 1 µs before it, so the polls must pass over it.
    if (sleep == 1) store.write("[" + plain("RUNNING", kNow - 1) + "]");  // began before the call
    // By the third pause the wall clock stands at kNow + 600,000 µs, so this trace began 100 ms
    // ago and after the call.
    if (sleep == 3) store.write("[" + plain("NEW", kNow + 500'000) + "]");
  };
  const ToolOutcome found = dispatch_tool(server_for(store.file().parent_path(), clock), "wait_for_trace", {});
  EXPECT_TRUE(found.text.starts_with("NEW  http GET / · 0.0 ms\n")) << found.text;
  EXPECT_EQ(clock.sleeps, 3);
}

// Checks the choice alone, without a store: the start must be strictly later than the bound, and
// the reference trace is left out by its id.
TEST(WaitForTrace, FirstNewTraceTakesTheSmallestStartFirstInListOrder) {
  // Copies the objects out, because the parsed array ends when the lambda returns.
  const auto rows = [](std::string_view text) {
    std::vector<json::Object> out;
    const auto parsed = json::parse(text);
    for (const json::Value& row : *parsed->as_array()) out.push_back(*row.as_object());
    return out;
  };
  const std::vector<json::Object> listed = rows(R"([{"id":"a","start":5},{"id":"b","start":3},{"id":"c","start":3},
      {"id":"after","start":2},{"id":"d","start":1},{"id":"e"}])");
  // With a bound of 1, d is not later, e counts as 0 and the reference is skipped despite its
  // start of 2. That leaves a at 5 and b and c at 3, and the tie goes to b, which is listed first.
  const json::Object* found = first_new_trace(listed, 1, "after");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found->find("id")->as_string(), "b");
  // The largest start is 5, and equal is not later, so nothing is found and the result is null.
  EXPECT_EQ(first_new_trace(listed, 5, ""), nullptr);
  EXPECT_EQ(*first_new_trace(listed, -1, "")->find("id")->as_string(), "e");  // no start counts as 0
}

}  // namespace
}  // namespace qb::mcp
