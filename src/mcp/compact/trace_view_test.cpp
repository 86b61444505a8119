/*
 * Checks trace_view mostly by comparing its whole text for small JSON documents, so spacing, blank
 * lines and section order are pinned along with the content. The builders write spans and trace
 * rows as JSON text, which doc turns into values. Durations are in microseconds and the related
 * rows start one minute before kNow, so expected times and ages can be worked out by hand.
 */
#include "mcp/compact/trace_view.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/compact/testing/parsed_doc.hpp"

namespace qb::mcp {
namespace {

constexpr std::int64_t kNow = 1'700'000'060'000'000;  // a minute after 1,700,000,000 s

using testing::doc;

// A span of 1000 µs, so a group's milliseconds equal its count. The fingerprint, not the name
// "SELECT", becomes the statement's label. more is pasted into attrs as raw JSON and must begin
// with a comma.
std::string sql_span(int n, std::string_view fingerprint, std::string_view more = "") {
  return fmt::format(R"({{"id":"s{}","kind":"sql","name":"SELECT","start":{},"duration":1000,)"
                     R"("attrs":{{"db.fingerprint":"{}"{}}}}})",
                     n, n, fingerprint, more);
}

TEST(TraceView, SqlGroupsHeaviestFirstWithParamsOnlyWithValues) {
  std::vector<std::string> spans;
  for (int i = 0; i < 3; ++i) spans.push_back(sql_span(i, "SELECT * FROM b"));
  // First span of its statement, and the only one with an origin; its parameters differ from the
  // later ones to show which span the group takes them from.
  spans.push_back(sql_span(3, "SELECT * FROM a WHERE id = %s", R"(,"code.origin":"app/a.py:1","db.params":["x"])"));
  // Eleven more, 4 to 14, make twelve runs of this statement: 12.0 ms against 3.0 ms, so it leads
  // although it appears second.
  for (int i = 4; i < 15; ++i) spans.push_back(sql_span(i, "SELECT * FROM a WHERE id = %s", R"(,"db.params":["y"])"));
  // Not of kind sql, so its 7000 µs must stay out of the counts and the 15.0 ms total despite the
  // name.
  spans.push_back(R"({"id":"v","kind":"view","name":"SELECT","duration":7000})");
  const json::Value trace = doc(fmt::format(
      R"({{"id":"T","kind":"http","name":"GET /b","duration":20000,"attrs":{{"http.method":"GET","http.path":"/b",)"
      R"("http.status_code":200}},"spans":[{}],"logs":[{{"level":"error","logger":"a","message":"m"}}]}})",
      fmt::join(spans, ",")));
  // The text both calls share, up to the line break where the parameters may follow. The error
  // record in logs must not appear under this focus.
  const std::string head =
      "T  GET /b → 200 · 20.0 ms · 15 SQL (15.0 ms)\n"
      "\n"
      "issues: none\n"
      "\n"
      "SQL: 15 queries, 2 statements, 15.0 ms\n"
      "  ×12 · 12.0 ms · app/a.py:1\n"
      "    SELECT * FROM a WHERE id = %s\n";
  EXPECT_EQ(trace_view(trace, json::Value(), Focus::kSql, kNow, true),
            head + "    params: [\"x\"]\n  ×3 · 3.0 ms\n    SELECT * FROM b");
  EXPECT_EQ(trace_view(trace, json::Value(), Focus::kSql, kNow, false), head + "  ×3 · 3.0 ms\n    SELECT * FROM b");
}

TEST(TraceView, EqualSumsKeepTheirFirstOrderAndNoSqlSaysNone) {
  // Without a fingerprint the span's name is the label. Both sums are 5 µs, so B stays before A;
  // the 10 µs in all show as 0.0 ms.
  const json::Value tied = doc(R"({"id":"T","spans":[
      {"kind":"sql","name":"B","duration":5},{"kind":"sql","name":"A","duration":5}]})");
  EXPECT_EQ(trace_view(tied, json::Value(), Focus::kSql, kNow, false),
            "T    · 0.0 ms · 2 SQL (0.0 ms)\n\nissues: none\n\n"
            "SQL: 2 queries, 2 statements, 0.0 ms\n  ×1 · 0.0 ms\n    B\n  ×1 · 0.0 ms\n    A");
  const json::Value none = doc(R"({"id":"T","kind":"task","name":"t","logs":[{"level":"error"}]})");
  EXPECT_EQ(trace_view(none, json::Value(), Focus::kSql, kNow, false), "T  task t · 0.0 ms\n\nissues: none\n\nSQL: none");
  EXPECT_EQ(trace_view(none, json::Value(), Focus::kLogs, kNow, false),
            "T  task t · 0.0 ms\n\nissues: none\n\nlogs (1):\n  error : ");
  // An object where a list belongs reads as no records.
  EXPECT_EQ(trace_view(doc(R"({"id":"T","kind":"task","name":"t","logs":{}})"), json::Value(), Focus::kLogs, kNow,
                       false),
            "T  task t · 0.0 ms\n\nissues: none\n\nlogs: none");
  const json::Value quiet = doc(R"({"id":"T","kind":"task","name":"t","logs":[{"level":"info"}]})");
  // No warnings: no logs section after the tree, and the tree of no spans ends the text with its line break.
  EXPECT_EQ(trace_view(quiet, json::Value(), Focus::kIssues, kNow, false),
            "T  task t · 0.0 ms\n\nissues: none\n\ntree (issues, errors and the slow branches):\n");
}

// Starts 60 s before kNow, hence "1m ago" in the expected lines.
std::string trace_row(std::string_view id, std::string_view name) {
  return fmt::format(R"({{"id":"{}","kind":"task","name":"{}","duration":1000,"start":1700000000000000}})", id, name);
}

TEST(TraceView, IssuesErrorsWarningsAndRelatedTraces) {
  // Holds mistyped fields: the text "yes" does not count as handled, the number 5 gives an empty
  // fingerprint, and a null culprit leaves out its line.
  const json::Value trace = doc(R"({"id":"T","kind":"view","name":"home","duration":5000,
      "spans":[{"id":"r","kind":"view","name":"home","duration":5000}],
      "issues":[{"kind":"n+1","title":"N+1 query","culprit":"app/v.py:3 in f","hint":"Use select_related.",
                 "fingerprint":"abc"},
                {"kind":"slow-sql","title":"Slow","culprit":null,"fingerprint":5}],
      "errors":[{"type":"ValueError","message":"bad\nvalue","handled":"yes",
                 "frames":[{"filename":"app/v.py","lineno":3,"function":"f","in_app":true}],
                 "chain":[{"relation":"cause","type":"KeyError","message":"k","frames":[]},
                          {"relation":"context","type":"OSError","message":"o"}]},
                {"type":"E2","message":"m","handled":true}],
      "logs":[{"level":"warning","logger":"app","message":"careful"}]})");
  // Of these keys only enqueued_by and enqueued give lines: null, the strings and the empty list
  // are skipped, and called_by, calls and via are not read at all.
  const json::Value related = doc(fmt::format(
      R"({{"enqueued_by":{},"connection":null,"sent_by":"X","called_by":{},"calls":[{}],)"
      R"("enqueued":[{},{}],"connection_events":[],"delivered":"x","via":{{}}}})",
      R"({"id":"P","kind":"http","name":"POST /x","method":"POST","path":"/x","http_status":201,"duration":1000,
          "start":1700000000000000})",
      trace_row("C", "caller"), trace_row("K", "callee"), trace_row("E1", "first"), trace_row("E2", "second")));
  EXPECT_EQ(trace_view(trace, related, Focus::kIssues, kNow, false),
            "T  view home · 5.0 ms\n"
            "\n"
            "issues (2):\n"
            "  n+1  N+1 query\n"
            "      at app/v.py:3 in f\n"
            "      fix: Use select_related.\n"
            "      fingerprint abc\n"
            "  slow-sql  Slow\n"
            "      fingerprint \n"
            "\n"
            "error (unhandled): ValueError: bad value\n"
            "    app/v.py:3 in f\n"
            "  caused by KeyError: k\n"
            "  while handling OSError: o\n"
            "error (handled): E2: m\n"
            "\n"
            "tree (issues, errors and the slow branches):\n"
            "  view home · 5.0 ms\n"
            "\n"
            "logs from warning (1):\n"
            "  warning app: careful\n"
            "\n"
            "enqueued by: P  POST /x → 201 · 1.0 ms · 1m ago\n"
            "enqueued (2):\n"
            "  E1  task first · 1.0 ms · 1m ago\n"
            "  E2  task second · 1.0 ms · 1m ago");
}

TEST(TraceView, ARelatedListShowsItsFirstTwenty) {
  std::vector<std::string> rows;
  for (int i = 0; i < 57; ++i) rows.push_back(trace_row(fmt::format("E{}", i), "t"));
  const json::Value related = doc(fmt::format(R"({{"enqueued":[{}]}})", fmt::join(rows, ",")));
  const std::string text = trace_view(doc(R"({"id":"T"})"), related, Focus::kLogs, kNow, false);
  // A missing heading makes find return npos and substr throw, which fails the test too. Twenty
  // rows after the heading make 20 line breaks, and the last row is E19 since counting starts at
  // E0.
  const std::string tail = text.substr(text.find("enqueued (57):"));
  EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 20);
  EXPECT_TRUE(tail.ends_with("\n  E19  task t · 1.0 ms · 1m ago")) << tail;
}

}  // namespace
}  // namespace qb::mcp
