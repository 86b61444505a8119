/*
 * Pins SHA-1 digests of known inputs, their cut to a given number of bytes, and the hexadecimal
 * form of raw bytes.
 */
#include "base/sha1.hpp"

#include <gtest/gtest.h>

namespace qb::base {
namespace {

TEST(Sha1, MatchesKnownDigests) {
  struct Case { std::string_view input; std::size_t bytes; std::string_view want; };
  const Case cases[] = {
      {"", 20, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", 20, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abc", 6, "a9993e364706"},  // a prefix of whole bytes, leading zeros kept
      {"abc", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(sha1_hex(c.input, c.bytes), c.want);
  }
}

TEST(Sha1, HexKeepsLeadingZeros) {
  // 0x00 and 0x0f have a zero high digit and 0xa0 a zero low one; each byte must still give two
  // digits.
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex_lower(bytes, 4), "000fa0ff");
}

}  // namespace
}  // namespace qb::base
