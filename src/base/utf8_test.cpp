#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qb::base {
namespace {

TEST(Utf8, SequencesAreWellFormedOrNot) {
  struct Case {
    std::string bytes;
    std::size_t length;  // of the sequence at 0
  };
  const Case cases[] = {
      {"a", 1},
      {"\xC3\xA9", 2},
      {"\xE2\x82\xAC", 3},
      {"\xF0\x9F\x98\x80", 4},
      {"\xF4\x8F\xBF\xBF", 4},   // U+10FFFF
      {"\xC0\xAF", 0},           // overlong
      {"\xE0\x80\xAF", 0},       // overlong
      {"\xED\xA0\x80", 0},       // a UTF-16 surrogate
      {"\xF4\x90\x80\x80", 0},   // above U+10FFFF
      {"\xE2\x82", 0},           // cut off by the end
      {"\x80", 0},               // a continuation byte alone
      {"\xFF", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(utf8_sequence_length(c.bytes, 0), c.length);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.length == c.bytes.size());
  }
  EXPECT_EQ(utf8_sequence_length("ab", 2), 0U);  // past the end
  // Runs of ASCII are read several bytes at a time: a bad or a good sequence anywhere among them,
  // across the steps' seams and at the very end, is still seen.
  for (std::size_t at = 0; at <= 20; ++at) {
    const std::string ascii(20, 'a');
    EXPECT_FALSE(is_valid_utf8(ascii.substr(0, at) + "\xFF" + ascii.substr(at))) << "at " << at;
    EXPECT_FALSE(is_valid_utf8(ascii.substr(0, at) + "\xE2\x82")) << "cut at " << at;
    EXPECT_TRUE(is_valid_utf8(ascii.substr(0, at) + "\xE2\x82\xAC" + ascii.substr(at))) << "at " << at;
  }
}

TEST(Utf8, LossyReadingReplacesEachMaximalIllFormedPart) {
  EXPECT_EQ(to_valid_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(to_valid_utf8("\xE2\x82" "x"), "\xEF\xBF\xBD" "x");  // one U+FFFD for the cut sequence
  EXPECT_EQ(to_valid_utf8("\xC3\xA9"), "\xC3\xA9");
}

}  // namespace
}  // namespace qb::base
