/*
 * Checks tree_section from JSON text to finished lines. Most tests build a trace with span and
 * trace, parse it with doc and compare the whole rendered text, so folding, marks, hiding, order
 * and the closing note are pinned together. The long chain is written by hand and checked by its
 * ending and line count. Starts and durations are microseconds, which decides what reaches a tenth
 * of the trace and what rounds to 0.0 ms.
 */
#include "mcp/compact/span_tree.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/compact/testing/parsed_doc.hpp"

namespace qb::mcp {
namespace {

using testing::doc;

// One span as JSON text; `more` holds further members (status, attrs).
std::string span(std::string_view id, std::string_view parent, std::string_view kind, std::string_view name,
                 std::int64_t start, std::int64_t duration, std::string_view more = "") {
  // An empty parent becomes JSON null, which makes the span a root. Ids and names are pasted in
  // unescaped, so a quote or backslash in them would spoil the document.
  const std::string parent_id = parent.empty() ? "null" : fmt::format("\"{}\"", parent);
  return fmt::format(R"({{"id":"{}","parent_id":{},"kind":"{}","name":"{}","start":{},"duration":{}{}{}}})", id,
                     parent_id, kind, name, start, duration, more.empty() ? "" : ",", more);
}

// Array order is kept, and the order of roots depends on it. `more` comes without a leading comma.
std::string trace(std::int64_t duration, const std::vector<std::string>& spans, std::string_view more = "") {
  return fmt::format(R"({{"id":"T","duration":{},"spans":[{}]{}{}}})", duration, fmt::join(spans, ","),
                     more.empty() ? "" : ",", more);
}

// A request with an N+1 of twelve lookups (one of them failing), a statement of the same name but
// another text, a slow HTTP call and a fast template.
std::string books_trace() {
  std::vector<std::string> spans = {span("r", "", "http", "GET /books", 0, 100'000),
                                    span("fast", "r", "template", "render", 500, 150)};
  std::vector<std::string> ids;
  for (int i = 1; i <= 12; ++i) {
    const std::string id = fmt::format("s{}", i);
    ids.push_back(fmt::format("\"{}\"", id));
    // The lookups run back to back from 1000 to 13,000 µs, so as siblings in start order they form
    // one unbroken run that can fold.
    spans.push_back(span(id, "r", "sql", "SELECT book", 1000 * i, 1000,
                         std::string(i == 3 ? R"("status":"error",)" : "") +
                             R"("attrs":{"db.fingerprint":"SELECT * FROM book WHERE id = %s",)"
                             R"("code.origin":"app/views.py:42"})"));
  }
  spans.push_back(span("c1", "s1", "cache", "get", 1100, 50));
  // Same name and kind as the lookups and next in start order, but its db.statement gives another
  // label, so it must stay out of the fold.
  spans.push_back(span("q", "r", "sql", "SELECT book", 13'000, 500,
                       R"("attrs":{"db.statement":"SELECT * FROM author","code.origin":"app/views.py:50"})"));
  spans.push_back(span("slow", "r", "http.client", "GET api", 20'000, 20'000, R"("attrs":{"code.origin":"app/x.py:1"})"));
  // The second issue names s1 again and holds a 7 that is no id: the kind must still appear once
  // in the marks, and the number must do no harm.
  return trace(100'000, spans,
               fmt::format(R"("issues":[{{"kind":"n+1","span_ids":[{}]}},{{"kind":"n+1","span_ids":["s1",7]}}])",
                           fmt::join(ids, ",")));
}

TEST(SpanTree, ShowsTheInterestingBranchesOrTheWholeTree) {
  const json::Value books = doc(books_trace());
  // A tenth is 10,000 µs: the HTTP call with 20,000 passes by time, the fold is marked anyway.
  // Left out are render (150), the cache call (50) and the other statement (500), 700 µs together.
  // Only the sql line shows its code.origin, though the HTTP call has one too.
  EXPECT_EQ(tree_section(books, false),
            "tree (issues, errors and the slow branches):\n"
            "  http GET /books · 100 ms\n"
            "    sql SELECT book ×12 · 12.0 ms  [error, n+1] — app/views.py:42\n"
            "    http.client GET api · 20.0 ms\n"
            "  … 3 more spans · 0.7 ms; focus=tree shows them");
  // Even the whole tree leaves out the cache call, because its parent s1 is inside a fold; the
  // note counts it, without the focus hint.
  EXPECT_EQ(tree_section(books, true),
            "tree:\n"
            "  http GET /books · 100 ms\n"
            "    template render · 0.1 ms\n"
            "    sql SELECT book ×12 · 12.0 ms  [error, n+1] — app/views.py:42\n"
            "    sql SELECT book · 0.5 ms — app/views.py:50\n"
            "    http.client GET api · 20.0 ms\n"
            "  … 1 more span · 0.1 ms");
}

TEST(SpanTree, EdgesOfTheTenthRuleAndTheLineLimit) {
  struct Case {
    const char* name;
    std::string trace;
    bool whole;
    std::string want;
  };
  // The names differ so that no two children fold; otherwise the line limit would not be reached.
  std::vector<std::string> wide = {span("r", "", "view", "root", 0, 1000)};
  for (int i = 0; i < 100; ++i) wide.push_back(span(fmt::format("c{}", i), "r", "sql", fmt::format("q{}", i), i, 10));
  // With 1000 µs a tenth is 100: A stays, B with 99 goes and takes its child along. With a
  // duration of 0 taken as 1, a span of 1 µs stays and one of 0 goes; against a plain 0, both
  // would reach a tenth.
  const Case cases[] = {
      {"exactly a tenth is shown, one microsecond less is hidden",
       trace(1000, {span("r", "", "view", "root", 0, 1000), span("a", "r", "sql", "A", 1, 100),
                    span("b", "r", "sql", "B", 2, 99), span("b1", "b", "sql", "B1", 3, 1)}),
       false,
       "tree (issues, errors and the slow branches):\n"
       "  view root · 1.0 ms\n"
       "    sql A · 0.1 ms\n"
       "  … 2 more spans · 0.1 ms; focus=tree shows them"},
      {"a trace of 0 µs counts as 1: spans of 0 µs hide unless marked",
       trace(0, {span("a", "", "sql", "A", 0, 1), span("b", "", "sql", "B", 1, 0),
                 span("c", "", "sql", "C", 2, 0, R"("status":"error")")}),
       false,
       "tree (issues, errors and the slow branches):\n"
       "  sql A · 0.0 ms\n"
       "  sql C · 0.0 ms  [error]\n"
       "  … 1 more span · 0.0 ms; focus=tree shows them"},
      {"no spans: the header and a line break", trace(5, {}), false,
       "tree (issues, errors and the slow branches):\n"},
      {"80 lines at most, then everything is counted", trace(1000, wide), true,
       [] {
         // The header is not one of the 80 lines: the root and 79 children fill them, leaving 21
         // spans of 10 µs, 210 µs in all.
         std::string want = "tree:\n  view root · 1.0 ms";
         for (int i = 0; i < 79; ++i) want += fmt::format("\n    sql q{} · 0.0 ms", i);
         return want + "\n  … 21 more spans · 0.2 ms";
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tree_section(doc(c.trace), c.whole), c.want);
  }
}

TEST(SpanTree, ParentsAsTheDocumentGivesThem) {
  const std::string odd = trace(
      100, {span("late", "", "view", "late root", 50, 10),
            span("early", "", "view", "early root", 0, 10),
            span("self", "self", "view", "own parent", 1, 10),
            span("orphan", "missing", "view", "orphan", 2, 10),
            span("cycle1", "cycle2", "view", "in a cycle", 3, 10),
            span("cycle2", "cycle1", "view", "in a cycle too", 4, 10),
            span("dup", "", "view", "first dup", 5, 10),
            span("dup", "", "view", "second dup", 6, 10),
            span("kid2", "early", "sql", "later kid", 9, 10),
            span("kid1", "early", "sql", "earlier kid", 8, 10),
            span("kid0", "early", "sql", "tied kid", 9, 10),
            span("dupkid", "dup", "sql", "kid of dup", 7, 10)});
  // Roots keep document order, so the one starting at 50 precedes the one at 0, while children go
  // by start, ties in document order. A span that is its own parent or names a missing one becomes
  // a root. The child of the repeated id hangs under the later of the two. The cycle is missing
  // without even a closing note.
  EXPECT_EQ(tree_section(doc(odd), true),
            "tree:\n"
            "  view late root · 0.0 ms\n"
            "  view early root · 0.0 ms\n"
            "    sql earlier kid · 0.0 ms\n"
            "    sql later kid · 0.0 ms\n"
            "    sql tied kid · 0.0 ms\n"
            "  view own parent · 0.0 ms\n"
            "  view orphan · 0.0 ms\n"
            "  view first dup · 0.0 ms\n"
            "  view second dup · 0.0 ms\n"
            "    sql kid of dup · 0.0 ms");
}

TEST(SpanTree, AMarkedFoldHidesTheChildThatHoldsTheIssue) {
  const std::string folded =
      trace(1'000'000, {span("a", "", "sql", "S", 0, 10), span("b", "", "sql", "S", 1, 10),
                        span("deep", "b", "redis", "GET", 2, 5, R"("attrs":{"code.origin":"app/c.py:3"})")},
            R"("issues":[{"kind":"slow-redis","span_ids":["deep"]}])");
  // The fold lasts 20 µs of a million, so only the issue on its child keeps it visible. It carries
  // no mark, since marks come from the folded spans themselves, and the child is merely counted.
  EXPECT_EQ(tree_section(doc(folded), false),
            "tree (issues, errors and the slow branches):\n"
            "  sql S ×2 · 0.0 ms\n"
            "  … 1 more span · 0.0 ms; focus=tree shows them");
}

// The depth lies in the parent ids, not in nested JSON, so the parser meets a flat list and only
// the tree walk is put to the test.
TEST(SpanTree, AChainDeeperThanAnyStackIsWalkedWithoutRecursion) {
  std::string spans;
  constexpr int kDepth = 100'000;
  for (int i = 0; i < kDepth; ++i) {
    const std::string n = std::to_string(i);
    spans += i == 0 ? R"({"id":"s0")" : R"(,{"parent_id":"s)" + std::to_string(i - 1) + R"(","id":"s)" + n + '"';
    spans += R"(,"kind":"call","name":"f","duration":1,"start":)" + n + "}";
  }
  const json::Value deep = doc(fmt::format(R"({{"duration":1,"spans":[{}],"errors":[{{"span_id":"s{}"}}]}})", spans,
                                           kDepth - 1));
  const std::string text = tree_section(deep, false);
  // The 99,920 spans left out would add up to 99.9 ms, yet the note says 0.0 ms: time nested
  // inside a span already left out is not added again.
  EXPECT_TRUE(text.ends_with(fmt::format("\n  … {} more spans · 0.0 ms; focus=tree shows them", kDepth - 80)))
      << text.substr(text.size() - 200);
  // One break after the header, 79 between the 80 lines and one before the note.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 81);
}

}  // namespace
}  // namespace qb::mcp
