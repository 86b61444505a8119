/*
 * Pins the shared issue helpers to exact results: fingerprints, culprits, titles, millisecond
 * conversion and span lookup. Tests that need spans build a trace from literal attribute text and
 * hand pointers or views into trace.spans to the helpers, so the trace must outlive them. Tests
 * with many inputs loop over a table, with SCOPED_TRACE naming the row that failed. No state
 * passes from one test to another.
 */
#include "analysis/issue_model.hpp"

#include <gtest/gtest.h>

#include "analysis/detail/test_support.hpp"

namespace qb::analysis {
namespace {

using test::fp;

TEST(IssueFingerprint, JoinsVersionKindAndParts) {
  EXPECT_EQ(issue_fingerprint("long-transaction", {"default", "app/views.py in checkout"}),
            fp("1|long-transaction|default|app/views.py in checkout"));
  // An absent part still adds its separator, so the joined text ends in a bar and differs from
  // that of a lone "send_invoice" part.
  EXPECT_EQ(issue_fingerprint("queue-wait", {"send_invoice", std::nullopt}), fp("1|queue-wait|send_invoice|"));
  // With no parts at all, nothing follows the kind, not even a bar.
  std::string f = issue_fingerprint("error", {});
  EXPECT_EQ(f, fp("1|error"));
  EXPECT_EQ(f.size(), 16u);
  EXPECT_EQ(f.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Known digest, so the fingerprint cannot drift with the helpers it is built from.
  EXPECT_EQ(issue_fingerprint("n+1", {"a"}), "472e22cdefcc8e9b");
}

// The count is passed separately from the ids, so cutting the list to s0 through s49 must leave
// 120 untouched.
TEST(NewIssue, KeepsFiftySpanIdsAndTheFullCount) {
  std::vector<std::string> ids;
  for (int i = 0; i < 120; ++i) ids.push_back("s" + std::to_string(i));
  protocol::Issue issue = new_issue("f", "n+1", "t", std::nullopt, "h", 120, ids);
  EXPECT_EQ(issue.count, 120);
  EXPECT_EQ(issue.fingerprint_version, 1);
  ASSERT_EQ(issue.span_ids.size(), 50u);
  EXPECT_EQ(issue.span_ids.back(), "s49");
  // Issue.count is signed: a plain conversion of UINT64_MAX would give -1, so the largest signed
  // value is expected.
  EXPECT_EQ(new_issue("f", "k", "t", {}, {}, UINT64_MAX, {}).count, INT64_MAX);
}

TEST(StripLineNumbers, EveryMatchAndNoneForEmpty) {
  EXPECT_EQ(strip_line_numbers(std::nullopt), std::nullopt);
  EXPECT_EQ(strip_line_numbers(""), std::nullopt);
  EXPECT_EQ(strip_line_numbers("app/views.py:42 in checkout"), "app/views.py in checkout");
  EXPECT_EQ(strip_line_numbers("app.py:7 in f and lib.py:9 in g"), "app.py in f and lib.py in g");
  // The number goes only when " in " with its leading space follows the digits; here the text
  // stays whole.
  EXPECT_EQ(strip_line_numbers("app.py:7in f"), "app.py:7in f");
}

TEST(MostCommon, HighestCountFirstSeenWinsTies) {
  std::vector<std::string_view> abb{"a", "b", "b"};
  std::vector<std::string_view> ab{"a", "b"};
  std::vector<std::string_view> none;
  EXPECT_EQ(most_common(abb), (std::pair<std::string_view, std::size_t>{"b", 2}));
  EXPECT_EQ(most_common(ab), (std::pair<std::string_view, std::size_t>{"a", 1}));
  EXPECT_EQ(most_common(none), std::nullopt);

  // Many distinct texts (a group whose every span comes from another line): the count decides, and
  // of equal counts the first met, however many texts come between.
  std::vector<std::string> texts;
  for (int i = 0; i < 2000; ++i) texts.push_back("t" + std::to_string(i));
  // The views are taken only once texts is complete: growing that vector could move its strings
  // and leave the views dangling.
  std::vector<std::string_view> many(texts.begin(), texts.end());
  EXPECT_EQ(most_common(many), (std::pair<std::string_view, std::size_t>{"t0", 1}));
  many.push_back("t1999");
  many.push_back("t7");
  // t1999 and t7 both stand at 2, and t1999 got there first, yet t7 wins because its first
  // occurrence, at position 7, comes before position 1999.
  EXPECT_EQ(most_common(many), (std::pair<std::string_view, std::size_t>{"t7", 2}));
  many.push_back("t1999");
  EXPECT_EQ(most_common(many), (std::pair<std::string_view, std::size_t>{"t1999", 3}));
}

TEST(CulpritOf, OriginAndTemplate) {
  auto trace = test::trace_of({.spans = {
                                   test::span("1", "sql", "q", 1, R"({"code.origin":"a"})"),
                                   test::span("2", "sql", "q", 1, R"({"code.origin":"b"})"),
                                   test::span("3", "sql", "q", 1, R"({"code.origin":"b","code.template":"t.html"})"),
                                   test::span("4", "sql", "q", 1, R"({"code.origin":7,"code.template":null})"),
                               }});
  const auto& s = trace.spans;
  std::vector<const protocol::Span*> abb{&s[0], &s[1], &s[1]};
  std::vector<const protocol::Span*> ab{&s[0], &s[1]};
  // Span 4 has both keys, but a number and a null; only string values count, so it yields no
  // culprit.
  std::vector<const protocol::Span*> numbers{&s[3]};
  EXPECT_EQ(culprit_of(abb), "b");
  EXPECT_EQ(culprit_of(ab), "a");
  EXPECT_EQ(culprit_of(s[2]), "t.html (rendered from b)");
  EXPECT_EQ(culprit_of(numbers), std::nullopt);
  EXPECT_EQ(culprit_of(std::span<const protocol::Span* const>()), std::nullopt);
}

// Twenty attributes around code.origin and code.template, `between` of them sorting between the two.
std::string large_attrs(int between) {
  // The raw literal leaves the object open; the loop appends members and the return closes it.
  // With between = 6 the keys are code.p0 to code.p5, then z6 to z19.
  std::string text = R"({"code.origin":"o","code.template":"t")";
  for (int i = 0; i < 20; ++i) text += ",\"" + std::string(i < between ? "code.p" : "z") + std::to_string(i) + "\":1";
  return text + "}";
}

// The origin and template are found together, whatever keys sort between or around them.
TEST(CulpritOf, FindsOriginAndTemplateAmongOtherKeys) {
  struct Case {
    const char* name;
    std::string attrs;
    std::optional<std::string> want;
  };
  // An empty origin string is a culprit of its own, distinct from having none, and keys that
  // merely begin with the wanted names must not match.
  const Case cases[] = {
      {"a key between", R"({"code.origin":"o","code.path":"p","code.template":"t"})", "t (rendered from o)"},
      {"many keys between",
       R"({"code.origin":"o","code.p1":1,"code.p2":2,"code.p3":3,"code.p4":4,"code.p5":5,"code.template":"t"})",
       "t (rendered from o)"},
      {"template only, keys around", R"({"a":1,"code.ns":"x","code.template":"t","z":2})", "t"},
      {"origin only, keys after", R"({"code.origin":"o","code.path":"p","code.z":1})", "o"},
      {"origin last", R"({"a":1,"code.origin":"o"})", "o"},
      {"empty origin is one", R"({"code.origin":""})", ""},
      {"neither", R"({"code.originx":"o","code.templates":"t"})", std::nullopt},
      {"large object", large_attrs(0), "t (rendered from o)"},
      {"large object, keys between", large_attrs(6), "t (rendered from o)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two spans with the same attributes, so the group form has to give the same answer as the
    // single-span form.
    auto trace = test::trace_of({.spans = {test::span("1", "sql", "q", 1, c.attrs), test::span("2", "sql", "q", 1, c.attrs)}});
    const protocol::Span* both[] = {&trace.spans[0], &trace.spans[1]};
    EXPECT_EQ(culprit_of(trace.spans[0]), c.want);
    EXPECT_EQ(culprit_of(both), c.want);
    // Starts non-empty to prove that old content is replaced, or cleared when there is no culprit.
    // An empty origin also leaves the text empty, so only the returned bool tells those two apart.
    std::string into = "left over";
    EXPECT_EQ(culprit_into(trace.spans[0], into), c.want.has_value());
    EXPECT_EQ(into, c.want.value_or(""));
  }
}

TEST(ShortTitle, FirstLineCollapsedAndCut) {
  std::string words;  // 300 characters of 9-letter words
  while (words.size() < 300) words += "abcdefgh, ";
  words.resize(300);
  std::string solid(300, 'x');
  std::string accented;  // 300 two-byte characters: the limit counts characters, not bytes
  for (int i = 0; i < 300; ++i) accented += "\u00e9";

  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // A cut title keeps at most 199 characters, leaving one for the ellipsis. In the word case the
  // last space among those 199 is at offset 189; cutting there and dropping the comma leaves 188.
  // The accented case keeps 199 characters, which is 398 bytes. In the last case the only space is
  // at offset 2, too early to cut at, so 3 + 196 characters stay.
  const Case cases[] = {
      {"blank lines skipped, runs collapsed", "\n \r\nValueError:   bad   value\nsecond", "ValueError: bad value"},
      {"carriage return dropped", "KeyError: x\r\n", "KeyError: x"},
      {"only blanks", " \n\t\n", ""},
      {"exactly 200 stays", std::string(200, 'y'), std::string(200, 'y')},
      {"cut at a word, punctuation dropped", words, words.substr(0, 188) + "\u2026"},
      {"no space: hard cut", solid, std::string(199, 'x') + "\u2026"},
      {"characters not bytes", accented, accented.substr(0, 398) + "\u2026"},
      {"space too early: hard cut", "ab " + std::string(297, 'z'), "ab " + std::string(196, 'z') + "\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(short_title(c.text), c.want);
  }
}

TEST(Milliseconds, RoundHalfToEvenAndSaturate) {
  // Exact halves go to the even neighbour: 100500 falls to 100, 101500 rises to 102. For -1500,
  // floor division gives -2 with remainder 500, and -2 is already even. INT64_MAX leaves remainder
  // 807 and rounds up without overflow, since the division comes first.
  const std::pair<std::int64_t, std::int64_t> rounding[] = {
      {499, 0},  {500, 0},       {1499, 1},       {1500, 2},  {2500, 2},  {2501, 3},
      {3500, 4}, {100500, 100},  {101500, 102},   {100501, 101}, {-1500, -2}, {INT64_MAX, 9223372036854776},
  };
  for (const auto& [micros, ms] : rounding) {
    SCOPED_TRACE(micros);
    EXPECT_EQ(round_ms(micros), ms);
  }
  EXPECT_EQ(ms_to_micros(100), 100000);
  EXPECT_EQ(ms_to_micros(-3), -3000);
  EXPECT_EQ(ms_to_micros(INT64_MAX), INT64_MAX);
  // The smallest input whose product with 1000 no longer fits, so saturation has to begin exactly
  // here.
  EXPECT_EQ(ms_to_micros(INT64_MAX / 1000 + 1), INT64_MAX);
  EXPECT_EQ(ms_to_micros(INT64_MIN), INT64_MIN);
}

TEST(IndexSpansById, LaterSpanWinsSharedIds) {
  auto trace = test::trace_of({.spans = {test::span("a", "x", "first", 1), test::span("a", "x", "second", 1),
                                         test::span("b", "x", "b", 1)}});
  // Three spans but two distinct ids: the size counts ids, not spans.
  SpanIndex index = index_spans_by_id(trace.spans);
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index.find("a")->name, "second");
  EXPECT_EQ(index.find("c"), nullptr);
  EXPECT_EQ(SpanIndex(trace.spans, SpanIndex::Duplicates::kFirstWins).find("a")->name, "first");
}

}  // namespace
}  // namespace qb::analysis
