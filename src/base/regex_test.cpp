/*
 * Checks Regex on Unicode classes, empty matches, ill-formed UTF-8, bad patterns and use from
 * several threads. Most tests get their pattern from must() and compare the replaced text, which
 * shows both where a match lay and what was left alone.
 */
#include "base/regex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace qb::base {
namespace {

// Compiles a pattern expected to be valid and keeps it until the process ends. The vector holds
// pointers, so earlier references stay good when it grows. `keep` has no lock: call this before
// starting threads.
const Regex& must(std::string_view pattern) {
  static std::vector<std::unique_ptr<Regex>> keep;
  auto r = Regex::compile(pattern);
  EXPECT_TRUE(r.has_value()) << pattern;
  keep.push_back(std::make_unique<Regex>(std::move(*r)));
  return *keep.back();
}

TEST(Regex, UnicodeClassesAndBoundaries) {
  struct Case {
    const char* name;
    const char* pattern;
    std::string subject;
    std::string replaced;  // every match replaced by "#"
  };
  const Case cases[] = {
      {"ascii digits", R"(\b\d+\b)", "/users/42/orders/7", "/users/#/orders/#"},
      {"arabic-indic digits are digits", R"(\b\d+\b)", "n=\u0661\u0662", "n=#"},
      {"a letter before digits is no boundary", R"(\b\d+\b)", "v2 item_5 abc123", "v2 item_5 abc123"},
      {"accented letters are word characters", R"(\b\d+\b)", "\u00e912", "\u00e912"},
      {"no-break space is white space", R"(\s+)", "a\u00a0\u3000b  c", "a#b#c"},
      {"case-insensitive", "(?i)\\bI?LIKE\\b", "x ilike y Like z", "x # y # z"},
      {"no match leaves the text", "zz", "abc", "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(must(c.pattern).replace_all(c.subject, "#"), c.replaced);
  }
}

TEST(Regex, FindAllAndEmptyMatchesAdvanceByCharacter) {
  const Regex& digits = must(R"(\d+)");
  EXPECT_EQ(digits.find_all("a1b22"), (std::vector<Regex::Match>{{1, 2}, {3, 5}}));
  EXPECT_EQ(digits.find("a1b22", 2), (Regex::Match{3, 5}));
  // Offset 3 is past the end of a 2-byte subject, which find answers with no match.
  EXPECT_FALSE(digits.find("a1", 3).has_value());
  // An empty match before a two-byte character must not split it.
  const Regex& empty = must("x*");
  EXPECT_EQ(empty.replace_all("\u00e9", "-"), "-\u00e9-");
  // The empty matches are at 0, 1 and 2; the end of the text counts as a position.
  EXPECT_EQ(empty.find_all("ab").size(), 3u);
}

TEST(Regex, InvalidUtf8SubjectIsSearchedSafely) {
  const Regex& digits = must(R"(\b\d+\b)");
  // The final \xc3 opens a two-byte character that the text cuts short.
  std::string bad = "id \xff\xfe 42 \xc3";
  EXPECT_EQ(digits.replace_all(bad, "{id}"), "id \xff\xfe {id} \xc3");
}

TEST(Regex, BadPatternIsAnErrorValue) {
  auto r = Regex::compile("(unclosed");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().message.empty());
  // The missing parenthesis is noticed only at the end of the 9-byte pattern.
  EXPECT_EQ(r.error().offset, 9u);
}

TEST(Regex, OnePatternSharedByThreads) {
  const Regex& digits = must(R"(\b\d+\b)");
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and the counts are read after the joins.
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // The factor t + 1 gives threads numbers of differing lengths, so match offsets mixed up
        // between threads would spoil the result.
        std::string s = "/a/" + std::to_string(i * (t + 1)) + "/b";
        if (digits.replace_all(s, "{id}") == "/a/{id}/b") ++ok[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int n : ok) EXPECT_EQ(n, 2000);
}

}  // namespace
}  // namespace qb::base
