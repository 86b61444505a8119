/*
 * Checks the text helpers with tables of named inputs and exact results, mostly at the points
 * where a helper changes its form: unit borders, rounding ties, the character limit and the byte
 * limit. The expected texts are written out by hand, so a change of wording or of a limit shows up
 * here.
 */
#include "mcp/compact/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace qb::mcp {
namespace {

TEST(DurationText, PicksItsFormByMagnitude) {
  struct Case {
    std::int64_t micros;
    const char* want;
  };
  // The form is picked before rounding, which is why 99,950 µs keeps a decimal and 9,999,999 µs
  // stays in milliseconds.
  const Case cases[] = {
      {99'950, "100.0 ms"},      // 99.95 is below 100: the one-decimal form, rounded up
      {100'000, "100 ms"},       //
      {9'999'999, "10000 ms"},   // just under 10 s rounds up in the millisecond form
      {10'000'000, "10.0 s"},    //
      {250, "0.2 ms"},           // a tie on the exact value goes to the even digit
      {150'500, "150 ms"},       // the same without decimals
      {12'345'678, "12.3 s"},    //
      {0, "0.0 ms"},             //
      {-1'500, "-1.5 ms"},       //
      {std::numeric_limits<std::int64_t>::max(), "9223372036854.8 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.micros);
    EXPECT_EQ(duration_text(c.micros), c.want);
  }
}

TEST(AgeText, TruncatesToItsUnit) {
  constexpr std::int64_t now = 1'700'000'000'000'000;
  struct Case {
    const char* name;
    std::int64_t at;
    const char* want;
  };
  // The last row needs the wide subtraction: `now` minus the smallest 64-bit value does not fit
  // into 64 bits.
  const Case cases[] = {
      {"exactly a minute", now - 60'000'000, "1m ago"},
      {"59.9 seconds", now - 59'900'000, "59s ago"},
      {"in the future", now + 5'000'000, "0s ago"},
      {"90 minutes", now - 5'400'000'000, "1h ago"},
      {"a day", now - 86'400'000'000, "1d ago"},
      {"no start: aged from the epoch", 0, "19675d ago"},
      {"the far past does not overflow", std::numeric_limits<std::int64_t>::min(), "106771667d ago"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(age_text(c.at, now), c.want);
  }
}

TEST(OneLine, CollapsesWhiteSpaceAndCountsCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t max;
    std::string want;
  };
  // In "abcd efg" the blank is the fifth character and fits, the "e" does not, so the blank stays
  // before the mark. Trailing blanks are held back until another character follows, so they never
  // cause a cut. The literal with the stray byte is split because "\xffb" would read as one longer
  // escape.
  const Case cases[] = {
      {"runs of any white space become one blank", " a \n\t b\u00a0\u2028c  ", 80, "a b c"},
      {"exactly max characters", "abcde", 5, "abcde"},
      {"max + 1 characters", "abcdef", 5, "abcde…"},
      {"multi-byte characters count once", "ééééé", 5, "ééééé"},
      {"multi-byte, one too many", "éééééé", 5, "ééééé…"},
      {"a blank at the cut is a character", "abcd efg", 5, "abcd …"},
      {"trailing blanks after max characters are dropped, not cut", "abcde   ", 5, "abcde"},
      {"a stray byte is one character, kept", std::string("a\xff" "b"), 2, std::string("a\xff…")},
      {"only blanks", " \n ", 5, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(one_line(c.text, c.max), c.want);
  }
}

// The count is in bytes and includes the line break at the cut; the note itself comes on top of
// the limit.
std::string note(std::size_t dropped) {
  return "\n… cut: " + std::to_string(dropped) + " more characters (a narrower query or focus shows the rest)";
}

TEST(CutAnswer, KeepsWholeLinesWithinTheLimit) {
  struct Case {
    const char* name;
    std::string answer;
    std::string want;
  };
  const std::string limit(16000, 'x');
  // The "é" fills bytes 15,999 and 16,000 counted from 0, so the cut steps back to 15,999 and
  // drops its two bytes and the "y". For "ab" the answer has 16,003 bytes and is cut at 2, which
  // drops 16,001, however much would have fitted.
  const Case cases[] = {
      {"16,000 bytes come back whole", limit, limit},
      {"16,001 bytes without a line break are cut at the limit", limit + "y", limit + note(1)},
      {"a character across byte 16,000 goes whole", std::string(15999, 'x') + "é" + "y",
       std::string(15999, 'x') + note(3)},
      {"cut at the last line break, which counts as dropped", "ab\n" + limit, "ab" + note(16001)},
      {"a line break as the first byte leaves nothing", "\n" + limit, note(16001)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cut_answer(c.answer), c.want);
  }
}

TEST(JoinListing, HeaderOnlyWithLines) {
  const std::vector<std::string> lines = {"a", "b"};
  EXPECT_EQ(join_listing("things (2):", lines, "No things."), "things (2):\na\nb");
  // Without lines the header is dropped too, not printed above the empty text.
  EXPECT_EQ(join_listing("things (0):", {}, "No things."), "No things.");
}

}  // namespace
}  // namespace qb::mcp
