/*
 * Compares the whole text of the view with expected output, so wording, spacing and line order are
 * all fixed here. Small helpers assemble trace documents as JSON text, which is parsed before each
 * call. The cases cover a full comparison, the sections and percentages that drop out, and the
 * limit on listed statements.
 */
#include "mcp/compact/compare_view.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/compact/testing/parsed_doc.hpp"

namespace qb::mcp {
namespace {

using testing::doc;

// `count` SQL spans of 1 ms running `statement`, as JSON list items.
std::vector<std::string> runs(int count, std::string_view statement) {
  // Doubled braces are how fmt writes a literal brace. Every copy is identical, so the runs share
  // one label, and a duration of 1000 shows as 1.0 ms; twelve runs add up to 12.0 ms.
  return std::vector<std::string>(count, fmt::format(R"({{"kind":"sql","name":"q","duration":1000,)"
                                                     R"("attrs":{{"db.statement":"{}"}}}})",
                                                     statement));
}

// Joins lists of spans, since std::vector has no + of its own. The left side is taken by value, so
// the caller's list is unchanged.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// `more` is pasted straight after the closing bracket of the spans, so it has to bring its own
// leading comma.
std::string request(std::string_view id, std::int64_t duration, const std::vector<std::string>& spans,
                    std::string_view more = "") {
  // The name already contains the method, and the head line puts http.method in front of it, hence
  // "GET GET /a" in the expected texts.
  return fmt::format(R"({{"id":"{}","kind":"http","name":"GET /a","status":"ok","duration":{},)"
                     R"("attrs":{{"http.method":"GET","http.status_code":200}},"spans":[{}]{}}})",
                     id, duration, fmt::join(spans, ","), more);
}

TEST(CompareView, TimeSqlIssuesAndStatements) {
  // Issue "a" gets a new title in the later trace but keeps its fingerprint, so it counts as still
  // there. "b" is gone and therefore fixed, and "c" is new. Queries go from 12 to 1 + 20 = 21,
  // which is +75%.
  const std::string before = request("B", 200'000, runs(12, "SELECT x"),
                                     R"(,"issues":[{"kind":"n+1","title":"N+1","fingerprint":"a"},
                                                   {"kind":"slow-sql","title":"Slow query","fingerprint":"b"}])");
  const std::string after = request("A", 300'000, runs(1, "SELECT x") + runs(20, "SELECT y"),
                                    R"(,"issues":[{"kind":"n+1","title":"N+1 renamed","fingerprint":"a"},
                                                  {"kind":"error","title":"ValueError","culprit":"app/x.py:1",
                                                   "fingerprint":"c"}])");
  EXPECT_EQ(compare_view(doc(before), doc(after)),
            "before  B  GET GET /a → 200 · 200 ms · 12 SQL (12.0 ms)\n"
            "after   A  GET GET /a → 200 · 300 ms · 21 SQL (21.0 ms)\n"
            "\n"
            "time: 200 ms → 300 ms (+50%)\n"
            "SQL: 12 → 21 queries (+75%), 12.0 ms → 21.0 ms\n"
            "issues: 2 → 2 (1 fixed, 1 new, 1 still there)\n"
            "  fixed  slow-sql  Slow query\n"
            "  new    error  ValueError — app/x.py:1\n"
            "statements that changed (2):\n"
            "  ×0 → ×20  SELECT y\n"
            "  ×12 → ×1  SELECT x");
}

TEST(CompareView, ChangesThatShowNothingOrNoPercentage) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
    std::string want;
  };
  // The first case ends with a document that has only an id and a duration: its head line lacks a
  // name, and the status line ends after the arrow. The last has two issues with one fingerprint
  // before and one after; the totals fall from 2 to 1, yet nothing counts as fixed.
  const Case cases[] = {
      {"faster, status lost, no SQL before, no issues, equal statements",
       request("B", 300'000, {}), R"({"id":"A","duration":200000})",
       "before  B  GET GET /a → 200 · 300 ms\n"
       "after   A    · 200 ms\n"
       "\n"
       "time: 300 ms → 200 ms (-33%)\n"
       "SQL: 0 → 0 queries, 0.0 ms → 0.0 ms\n"
       "status: ok → \n"
       "issues: 0 → 0 (0 fixed, 0 new, 0 still there)"},
      {"equal durations; the same statements as often",
       request("B", 5000, runs(2, "S")), request("A", 5000, runs(2, "S")),
       "before  B  GET GET /a → 200 · 5.0 ms · 2 SQL (2.0 ms)\n"
       "after   A  GET GET /a → 200 · 5.0 ms · 2 SQL (2.0 ms)\n"
       "\n"
       "time: 5.0 ms → 5.0 ms (+0%)\n"
       "SQL: 2 → 2 queries (+0%), 2.0 ms → 2.0 ms\n"
       "issues: 0 → 0 (0 fixed, 0 new, 0 still there)"},
      {"a duration of 0 before has no percentage; entries count one by one",
       request("B", 0, {}, R"(,"issues":[{"kind":"k","title":"t","fingerprint":"f"},{"kind":"k","title":"t","fingerprint":"f"}])"),
       request("A", 0, {}, R"(,"issues":[{"kind":"k","title":"t","fingerprint":"f"}])"),
       "before  B  GET GET /a → 200 · 0.0 ms\n"
       "after   A  GET GET /a → 200 · 0.0 ms\n"
       "\n"
       "time: 0.0 ms → 0.0 ms\n"
       "SQL: 0 → 0 queries, 0.0 ms → 0.0 ms\n"
       "issues: 2 → 1 (0 fixed, 0 new, 1 still there)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compare_view(doc(c.before), doc(c.after)), c.want);
  }
}

TEST(CompareView, FifteenOfTwentyChangedStatements) {
  std::vector<std::string> before;
  // S0 to S9 run twice and S10 to S19 once, giving changes of size 2 and size 1 against a trace
  // without spans.
  for (int i = 0; i < 20; ++i) before = before + runs(i < 10 ? 2 : 1, fmt::format("S{}", i));
  const std::string text = compare_view(doc(request("B", 1, before)), doc(request("A", 1, {})));
  // Cuts off the lines above the heading. If the heading is absent, find returns npos and substr
  // throws, which fails the test.
  const std::string tail = text.substr(text.find("statements that changed (20):"));
  std::string want = "statements that changed (20):";
  for (int i = 0; i < 10; ++i) want += fmt::format("\n  ×2 → ×0  S{}", i);
  // Ties keep the order of first runs, so after the ten larger changes only S10 to S14 fit within
  // the fifteen lines, while the heading still says 20.
  for (int i = 10; i < 15; ++i) want += fmt::format("\n  ×1 → ×0  S{}", i);
  EXPECT_EQ(tail, want);
}

}  // namespace
}  // namespace qb::mcp
