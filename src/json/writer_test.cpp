/*
 * Checks the JSON writer against exact expected text and by reading its output back with the
 * parser. Doubles are tested at the borders of each layout and then over many random values.
 * Strings are tested with a byte to escape at each position, since the writer searches them in
 * steps of different widths. Whole documents then check key order, indentation and number text
 * together.
 */
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "json/reader.hpp"

namespace qb::json {
namespace {

TEST(Writer, WritesDoublesInTheShortestFixedLayout) {
  struct Case {
    double d;
    const char* want;
  };
  // The layout follows from the digit count n and the decimal point position kk. 100.0 has digits
  // "1", n = 1 and kk = 3, so two zeros and ".0" follow. 1e15 has kk = 16 and stays fixed, while
  // 1e16 has kk = 17 and takes an exponent. At the small end 1e-5 has kk = -4 and stays fixed,
  // while 1e-6 has kk = -5 and does not.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-2.5, "-2.5"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {9007199254740993.0, "9007199254740992.0"},  // 16 digits, kk 16: still fixed
      {1e16, "1e16"},
      {1.234e33, "1.234e33"},
      {12.34, "12.34"},
      {123456.789, "123456.789"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {0.001234, "0.001234"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1.23e-18, "1.23e-18"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {-1.8446744073709552e19, "-1.8446744073709552e19"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(double_text(c.d), c.want) << c.want;
}

TEST(Writer, DoubleTextReadsBackBitForBit) {
  // The fixed seed repeats the same values on each run, so a failure can be reproduced.
  std::mt19937_64 rng(20261212);
  std::uniform_real_distribution<double> decimal(-1e6, 1e6);
  for (int i = 0; i < 200'000; ++i) {
    // Half random bit patterns (every exponent), half ordinary magnitudes.
    double d = i % 2 ? std::bit_cast<double>(rng()) : decimal(rng);
    // Random bits can form a NaN or an infinity, which are written as null and cannot read back as
    // a double.
    if (!std::isfinite(d)) continue;
    const std::string text = double_text(d);
    auto back = parse(text);
    ASSERT_TRUE(back.has_value()) << text;
    // Whole numbers depend on the ".0": without it "100" would read back as an integer.
    ASSERT_NE(back->as_double(), nullptr) << text << " must read back as a double";
    // Comparing bits tells -0.0 from 0.0, which == treats as equal.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(*back->as_double()), std::bit_cast<std::uint64_t>(d)) << text;
  }
}

TEST(Writer, EscapesOnlyQuotesBackslashesAndControlBytes) {
  struct Case {
    std::string in;
    const char* want;
  };
  // The control byte case passes its length, because a plain literal would end at its leading zero
  // byte.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"\"\\", R"("\"\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"a/b", R"("a/b")"},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
  };
  for (const Case& c : cases) {
    std::string out;
    append_string(out, c.in);
    EXPECT_EQ(out, c.want);
  }
  std::string empty;
  append_string(empty, std::string_view());  // a view without data
  EXPECT_EQ(empty, R"("")");
  // Strings are searched many bytes at a time: a byte to escape at every position of strings of
  // every length up to three steps of sixteen is found, and only it (DEL and non-ASCII bytes stay
  // raw).
  for (std::size_t size = 1; size <= 48; ++size) {
    for (std::size_t at = 0; at < size; ++at) {
      // 0x1f is the last control byte and 0x7f lies just above the ASCII printables; 0xc3 is
      // negative where char is signed, so a signed comparison would take it for a control byte.
      for (const char special : {'"', '\\', '\x1f', '\0', '\x7f', '\xc3'}) {
        std::string in(size, 'x');
        in[at] = special;
        std::string escaped;
        // A string of one byte goes through the byte by byte loop, so its escape serves as the
        // reference for the wider steps. With SSE2 a string of 30 bytes uses all three: bytes 0 to
        // 15 in one step, 16 to 23 in the next, 24 to 29 singly.
        append_string(escaped, std::string(1, special));
        std::string out;
        append_string(out, in);
        EXPECT_EQ(out, '"' + std::string(at, 'x') + escaped.substr(1, escaped.size() - 2) +
                           std::string(size - 1 - at, 'x') + '"')
            << "at " << at << " of " << size;
      }
    }
  }
}

// Keys are set out of order on purpose, so the expected texts also show that output follows the
// sorted keys.
Value sample() {
  Object attrs;
  attrs.set("b", 1);
  attrs.set("a", true);
  Object doc;
  doc.set("id", "A");
  doc.set("spans", Array{});
  doc.set("attrs", std::move(attrs));
  return doc;
}

TEST(Writer, PrettyMatchesTheRecordLayout) {
  EXPECT_EQ(to_pretty(sample()),
            "{\n"
            "  \"attrs\": {\n"
            "    \"a\": true,\n"
            "    \"b\": 1\n"
            "  },\n"
            "  \"id\": \"A\",\n"
            "  \"spans\": []\n"
            "}");
  // Each nested level adds two spaces, while an empty object stays on one line as {}.
  EXPECT_EQ(to_pretty(Value(Array{Value(1), Value(Array{Value(2), Value(-3)}), Value(Object{}), Value(nullptr)})),
            "[\n  1,\n  [\n    2,\n    -3\n  ],\n  {},\n  null\n]");
  EXPECT_EQ(to_pretty(Value(2.0)), "2.0");
}

TEST(Writer, CompactHasNoSpaces) {
  EXPECT_EQ(to_compact(sample()), R"({"attrs":{"a":true,"b":1},"id":"A","spans":[]})");
  // The largest uint64 and the smallest int64 need the unsigned and signed kinds kept apart;
  // neither fits in the other's type.
  EXPECT_EQ(to_compact(Value(Array{Value(std::uint64_t{18446744073709551615ULL}),
                                   Value(std::int64_t{INT64_MIN}), Value(0.5), Value(false), Value("x\n")})),
            R"([18446744073709551615,-9223372036854775808,0.5,false,"x\n"])");
}

TEST(Writer, ParsedTextComesBackSortedWithFloatsKeepingAFraction) {
  auto v = parse(R"({"z": [1e2, -0, 1.50, -7], "a": {"k": "\u00e9\/"}, "z": 3.0e-7})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(to_compact(*v), "{\"a\":{\"k\":\"\xC3\xA9/\"},\"z\":3e-7}");
  auto w = parse(R"([1e2, -0, 1.50, -7])");
  ASSERT_TRUE(w.has_value());
  // -0 must read as a double to keep its sign, while -7 stays an integer and gets no fraction.
  EXPECT_EQ(to_compact(*w), "[100.0,-0.0,1.5,-7]");
}

}  // namespace
}  // namespace qb::json
