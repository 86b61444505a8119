// The large-result, queue-wait, blocking-call and error rules.
#include <gtest/gtest.h>

#include "analysis/rules.hpp"
#include "analysis/detail/test_support.hpp"
#include "json/reader.hpp"

namespace qb::analysis {
namespace {

using test::fp;
using test::span;

// `statement` is spliced into a JSON string unescaped, so it must already be valid there. `rows`
// is a raw JSON value, which lets a case pass a float or a quoted number; an empty `rows` leaves
// the attribute out.
std::vector<protocol::Issue> large(std::string_view statement, std::string_view rows, protocol::Thresholds t = {}) {
  std::string attrs = R"({"db.fingerprint":"F","code.origin":"a.py:3 in f","db.statement":")" + std::string(statement) +
                      "\"" + (rows.empty() ? "" : ",\"db.response.returned_rows\":" + std::string(rows)) + "}";
  return large_result_rule(test::trace_of({.spans = {span("q", "sql", "SELECT t", 1, attrs)}}), t);
}

// 1000 rows reach the default limit and 999 do not. The lower-case `select` also shows that the
// keyword is matched in either case.
TEST(LargeResult, UnlimitedSelectsThatReturnedManyRows) {
  auto issues = large("select * from t", "1000");
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].kind, "large-result");
  EXPECT_EQ(issues[0].title, "Large result: 1000 rows \u00b7 SELECT t");
  EXPECT_EQ(issues[0].fingerprint, fp("1|large-result|F|a.py in f"));
  EXPECT_EQ(issues[0].culprit, "a.py:3 in f");
  EXPECT_TRUE(issues[0].hint->starts_with("The query has no LIMIT"));

  struct Case {
    const char* name;
    const char* statement;
    const char* rows;
    bool reported;
  };
  // A row limit counts in several dialects, but only as a whole word: `unlimited` does not hide
  // the 5000 rows. A statement that opens with WITH is left out. In the white space case, the
  // doubled backslash leaves a JSON escape that parses to a newline before `select`. Row counts
  // must be JSON integers: 15000.0 reads as 0 and so stays under 1000.
  const Case cases[] = {
      {"one row under", "select * from t", "999", false},
      {"rows missing", "select * from t", "", false},
      {"limit", "SELECT * FROM t LIMIT 10", "5000", false},
      {"fetch first", "SELECT * FROM t FETCH  FIRST 5 ROWS ONLY", "5000", false},
      {"top", "SELECT TOP 5 * FROM t", "5000", false},
      {"rownum", "select * from t where rownum < 5", "5000", false},
      {"with", "WITH x AS (SELECT 1) SELECT * FROM x", "5000", false},
      {"leading white space", " \\n  select * from t", "5000", true},
      {"float rows read as 0", "select * from t", "15000.0", false},
      {"string rows read as 0", "select * from t", "\"5000\"", false},
      {"limit inside a word is no limit", "select unlimited from t", "5000", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(large(c.statement, c.rows).size(), c.reported ? 1u : 0u);
  }
  // A missing row count reads as 0, which reaches a limit of 0. Likewise -5 reaches -5, so limits
  // are not clamped.
  EXPECT_EQ(large("select * from t", "", {.large_result_rows = 0}).size(), 1u);
  EXPECT_EQ(large("select * from t", "-5", {.large_result_rows = -5}).size(), 1u);
}

// The two spans merge into one issue that mixes its sources: the name comes from the first span,
// the number from the largest result. 1200 and 3000 give 3000, not their sum.
TEST(LargeResult, OneIssuePerFingerprintShowingMostRows) {
  auto trace = test::trace_of({.spans = {
      span("q1", "sql", "first", 1, R"({"db.fingerprint":"F","db.statement":"SELECT 1","db.response.returned_rows":1200})"),
      span("q2", "sql", "second", 1, R"({"db.fingerprint":"F","db.statement":"SELECT 1","db.response.returned_rows":3000})"),
  }});
  auto issues = large_result_rule(trace, {});
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].title, "Large result: 3000 rows \u00b7 first");
  EXPECT_EQ(issues[0].count, 2);
  EXPECT_EQ(issues[0].culprit, std::nullopt);
  // Without a code.origin the last part is empty, where the blocking-call rule below writes
  // `None`.
  EXPECT_EQ(issues[0].fingerprint, fp("1|large-result|F|"));
}

// `attrs` is the trace's complete JSON object, since the wait is read from the trace and not from
// a span.
std::vector<protocol::Issue> queue(std::string_view kind, std::string_view attrs, protocol::Thresholds t = {}) {
  return queue_wait_rule(test::trace_of({.spans = {}, .attrs = attrs, .kind = kind, .name = "send_invoice"}), t);
}

// Waits are microseconds, so 1500000 appears as 1500 ms. The task's name serves as both title
// suffix and culprit, and span_ids stays empty because no span is involved.
TEST(QueueWait, TaskTracesThatWaited) {
  auto issues = queue("task", R"({"task.queue_wait":1500000,"task.queue":"emails"})");
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].title, "Queue wait: 1500 ms in emails \u00b7 send_invoice");
  EXPECT_EQ(issues[0].culprit, "send_invoice");
  EXPECT_EQ(issues[0].fingerprint, fp("1|queue-wait|send_invoice|emails"));
  EXPECT_TRUE(issues[0].span_ids.empty());
  EXPECT_TRUE(issues[0].hint->starts_with("The task waited in its queue for a worker"));

  // A queue that is not a string is treated as absent: the title loses its ` in ...` and the
  // fingerprint keeps an empty last part, so the number of parts stays the same.
  auto unnamed = queue("task", R"({"task.queue_wait":1500000,"task.queue":3})");
  ASSERT_EQ(unnamed.size(), 1u);
  EXPECT_EQ(unnamed[0].title, "Queue wait: 1500 ms \u00b7 send_invoice");
  EXPECT_EQ(unnamed[0].fingerprint, fp("1|queue-wait|send_invoice|"));

  EXPECT_TRUE(queue("task", R"({"task.queue_wait":999999})").empty());
  // The kind is tested before the wait, so even a very long wait on another kind of trace gives
  // nothing.
  EXPECT_TRUE(queue("http", R"({"task.queue_wait":99999999})").empty());
  EXPECT_TRUE(queue("task", "{}").empty());
  // A missing wait reads as 0 and reaches the limit of 0, so with this setting every task trace is
  // reported.
  EXPECT_EQ(queue("task", "{}", {.queue_wait_ms = 0})[0].title, "Queue wait: 0 ms \u00b7 send_invoice");
  // The limit saturates to INT64_MAX microseconds. A wait of exactly that value reaches it, and
  // one microsecond less, on the next line, does not.
  EXPECT_TRUE(queue("task", R"({"task.queue_wait":9223372036854775807})", {.queue_wait_ms = INT64_MAX}).size() == 1);
  EXPECT_TRUE(queue("task", R"({"task.queue_wait":9223372036854775806})", {.queue_wait_ms = INT64_MAX}).empty());
}

// The 5 ms limit applies to the sum over one kind and origin, not to a single span: three queries
// of 2 ms make 6 ms and are reported, two make 4 ms and are not. In the overflow case at the end,
// INT64_MAX added to itself wraps to -2, which is under the limit.
TEST(BlockingCall, GroupsThatHeldTheLoopFiveMilliseconds) {
  auto run = [](std::vector<std::string> spans) {
    return blocking_call_rule(test::trace_of({.spans = std::move(spans)}));
  };
  constexpr std::string_view kBlocking = R"({"code.blocks_event_loop":true,"code.origin":"app/a.py:5 in v"})";
  auto issues = run({span("q1", "sql", "SELECT a", 2000, kBlocking), span("q2", "sql", "SELECT b", 2000, kBlocking),
                     span("q3", "sql", "SELECT c", 2000, kBlocking)});
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].title, "Blocking call in async code: 3 queries, 6 ms \u00b7 SELECT a");
  EXPECT_EQ(issues[0].culprit, "app/a.py:5 in v");
  EXPECT_EQ(issues[0].fingerprint, fp("1|blocking-call|sql|app/a.py in v"));
  EXPECT_TRUE(issues[0].hint->starts_with("This query ran on the event loop's thread"));

  EXPECT_TRUE(run({span("q1", "sql", "a", 2000, kBlocking), span("q2", "sql", "b", 2000, kBlocking)}).empty());
  // Exactly 5000 microseconds is enough. The missing origin becomes the text `None` in both
  // culprit and fingerprint.
  auto one = run({span("h", "http.client", "GET x", 5000, R"({"code.blocks_event_loop":true})")});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].title, "Blocking call in async code: 1 HTTP call, 5 ms \u00b7 GET x");
  EXPECT_EQ(one[0].culprit, "None");
  EXPECT_EQ(one[0].fingerprint, fp("1|blocking-call|http.client|None"));
  // An empty origin differs from a missing one: there is no culprit at all, and the fingerprint
  // part is empty. A kind without a wording of its own is counted as `call`.
  auto other = run({span("f", "file", "open", 5000, R"({"code.blocks_event_loop":true,"code.origin":""})")});
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].title, "Blocking call in async code: 1 call, 5 ms \u00b7 open");
  EXPECT_EQ(other[0].culprit, std::nullopt);
  EXPECT_EQ(other[0].fingerprint, fp("1|blocking-call|file|"));
  // Only the JSON value true marks a span as blocking. The number 1 and the string "true" do not,
  // even though 9 ms each would pass the limit.
  EXPECT_TRUE(run({span("h", "redis", "GET", 9000, R"({"code.blocks_event_loop":1})"),
                   span("i", "redis", "GET", 9000, R"({"code.blocks_event_loop":"true"})")})
                  .empty());
  // Durations that overflow wrap instead of trapping, and a negative total blocks nothing.
  EXPECT_TRUE(run({span("a", "x", "a", INT64_MAX, R"({"code.blocks_event_loop":true})"),
                   span("b", "x", "b", INT64_MAX, R"({"code.blocks_event_loop":true})")})
                  .empty());
}

// Uses EXPECT because ASSERT returns without a value and cannot be used in a function that returns
// an issue. After a failed parse, a default Value keeps the dereference from happening.
protocol::Issue error_of(std::string_view json) {
  auto v = json::parse(json);
  EXPECT_TRUE(v.has_value());
  return error_rule(v ? *v : json::Value());
}

// The title shortens the type to the part after its last dot and takes the message's first line,
// trimmed. The fingerprint keeps the full type and names module and function without the line, so
// moved code stays the same issue. The in-app frame is chosen although it is not the last.
TEST(ErrorRule, InAppFrameTypeAndMessage) {
  auto issue = error_of(R"({"type":"builtins.KeyError","message":"  'user'\nmore","span_id":"s4","frames":[
      {"filename":"app/views.py","lineno":12,"function":"cart","module":"app.views","in_app":true},
      {"filename":"lib/x.py","lineno":80,"function":"get","module":"lib.x","in_app":false}]})");
  EXPECT_EQ(issue.kind, "error");
  EXPECT_EQ(issue.title, "KeyError: 'user'");
  EXPECT_EQ(issue.culprit, "app/views.py:12 in cart");
  EXPECT_EQ(issue.fingerprint, fp("1|error|builtins.KeyError|app.views.cart"));
  EXPECT_EQ(issue.hint, std::nullopt);
  EXPECT_EQ(issue.count, 1);
  EXPECT_EQ(issue.span_ids, std::vector<std::string>{"s4"});

  struct Case {
    const char* name;
    const char* json;
    const char* title;
    std::optional<std::string> culprit;
    std::string fingerprint_text;
  };
  // Missing fields print as `None`, but an empty message is kept as empty and leaves `E:` with no
  // trailing space. With no frames to use, there is no culprit and the last fingerprint part is
  // empty. Malformed input still gives an issue: 42 reads as an error without type or message.
  const Case cases[] = {
      {"no in-app frame: the last", R"({"type":"E","message":"m","frames":[{"function":"a"},{"function":"b","in_app":1}]})",
       "E: m", "None:None in b", "1|error|E|None.b"},
      {"empty message", R"({"type":"E","message":""})", "E:", std::nullopt, "1|error|E|"},
      {"no message", R"({"type":"E","frames":[]})", "E: None", std::nullopt, "1|error|E|"},
      {"not an object", "42", "None: None", std::nullopt, "1|error|None|"},
      {"frames not an array", R"({"type":"E","message":"m","frames":{"a":1},"span_id":3})", "E: m", std::nullopt,
       "1|error|E|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto i = error_of(c.json);
    EXPECT_EQ(i.title, c.title);
    EXPECT_EQ(i.culprit, c.culprit);
    EXPECT_EQ(i.fingerprint, fp(c.fingerprint_text));
    // Holds for the numeric span_id as well: an id that is not a string is dropped, not converted.
    EXPECT_TRUE(i.span_ids.empty());
  }
}

}  // namespace
}  // namespace qb::analysis
