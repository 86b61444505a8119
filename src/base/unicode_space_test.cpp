/*
 * Two tables of byte strings: one for trim_white_space, the other for the UTF-8 check and the
 * lossy conversion that go with it. Each row runs under its name as a trace, so a failure tells
 * which row it was.
 */
#include "base/unicode_space.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.hpp"

namespace qb::base {
namespace {

TEST(TrimWhiteSpace, RemovesEveryWhiteSpaceCodePointAtBothEnds) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // The rows cover one-, two- and three-byte spaces, many of them at both ends, because the front
  // and back loops find a code point's start differently. U+200B comes right after U+200A, the end
  // of a White_Space range, so it catches a range one too long.
  const Case cases[] = {
      {"nothing to trim", "key", "key"},
      {"empty", "", ""},
      {"only ASCII blanks", " \t\r\n\v\f ", ""},
      {"ASCII around", "  a b  ", "a b"},
      {"next line U+0085 and no-break space U+00A0", "\xC2\x85k\xC2\xA0", "k"},
      {"ogham space U+1680", "\xE1\x9A\x80k", "k"},
      {"en quad U+2000 and hair space U+200A", "\xE2\x80\x80k\xE2\x80\x8A", "k"},
      {"line and paragraph separators", "\xE2\x80\xA8k\xE2\x80\xA9", "k"},
      {"narrow no-break and medium math space", "\xE2\x80\xAFk\xE2\x81\x9F", "k"},
      {"ideographic space U+3000", "\xE3\x80\x80k\xE3\x80\x80", "k"},
      {"zero width space U+200B is not White_Space", "\xE2\x80\x8Bk", "\xE2\x80\x8Bk"},
      {"a non-space ending in a continuation byte stays", "k\xC3\xA9 ", "k\xC3\xA9"},
      {"four-byte letters stay", " \xF0\x9F\x98\x80 ", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_white_space(c.text), c.want);
  }
}

TEST(Utf8, TellsWellFormedTextAndReplacesStrayBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  // The count of EF BF BD shows how bad bytes are grouped. After ED, A0 is out of range, so ED, A0
  // and 80 are replaced one by one, three in all. E2 82 is a good beginning cut short, so the pair
  // becomes one replacement and the z after it is kept.
  const Case cases[] = {
      {"ASCII", "/tmp/a.sock", true, "/tmp/a.sock"},
      {"two- to four-byte forms", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone continuation byte", "a\x80z", false, "a\xEF\xBF\xBDz"},
      {"overlong slash", "\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut three-byte form is one replacement", "\xE2\x82z", false, "\xEF\xBF\xBDz"},
      {"cut at the end", "a\xF0\x9F\x98", false, "a\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(to_valid_utf8(c.bytes), c.lossy);
  }
}

}  // namespace
}  // namespace qb::base
