/*
 * Checks the attribute readers against JSON parsed from literal text, so each case passes through
 * the same value kinds the readers switch on. Most tests are tables of input and expected result,
 * with a scoped trace naming the failing row. The cases gather at the edges where a reader changes
 * branch: the ends of the signed 64-bit range, whole doubles near 1e16, zeros and empties,
 * ill-formed UTF-8, and the object size where key lookup changes method.
 */
#include "analysis/attrs.hpp"

#include <gtest/gtest.h>

#include "json/reader.hpp"

namespace qb::analysis {
namespace {

// Uses EXPECT because ASSERT cannot return from a function with a result. Text that does not parse
// records a failure and yields a default value, so the calling test carries on.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

TEST(AttrText, EveryJsonKind) {
  struct Case {
    const char* json;  // nullptr: the attribute is missing
    const char* want;
  };
  // Whole doubles take the int64 path only strictly below 1e16: 1e15 prints all its digits and
  // ".0", while 1e16 itself falls to the shortest form. 9223372036854775808 is INT64_MAX + 1, so
  // it is printed as a double.
  const Case cases[] = {
      {nullptr, "None"},
      {"null", "None"},
      {"true", "True"},
      {"false", "False"},
      {"7", "7"},
      {"-7", "-7"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", "9.223372036854776e18"},  // beyond int64: shown as the float it is
      {"3.0", "3.0"},
      {"-2.0", "-2.0"},
      {"-0.0", "-0.0"},
      {"0.5", "0.5"},
      {"1.5e-7", "1.5e-7"},
      {"1e15", "1000000000000000.0"},
      {"9999999999999998.0", "9999999999999998.0"},
      {"1e16", "1e16"},
      {"123456.789", "123456.789"},
      {"\"3\"", "3"},
      {"\"\"", ""},
      {"[1, 2]", "[1,2]"},
      {"{\"b\": 1, \"a\": [true, null]}", "{\"a\":[true,null],\"b\":1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json ? c.json : "missing");
    if (c.json == nullptr) {
      EXPECT_EQ(attr_text(nullptr), c.want);
      continue;
    }
    json::Value v = parse(c.json);
    EXPECT_EQ(attr_text(&v), c.want);
    // Starting from "x" shows that the text is added after what the buffer already holds.
    std::string appended = "x";
    append_attr_text(appended, &v);
    EXPECT_EQ(appended, std::string("x") + c.want);
  }
}

TEST(Truthy, ZeroesAndEmptiesAreNot) {
  EXPECT_FALSE(truthy(nullptr));
  for (const char* text : {"null", "false", "0", "0.0", "-0.0", "\"\"", "[]", "{}"}) {
    SCOPED_TRACE(text);
    json::Value v = parse(text);
    EXPECT_FALSE(truthy(&v));
  }
  // Strings count by length, not by meaning, so "false" and "0" are truthy, as are containers
  // whose only member is zero.
  for (const char* text : {"true", "-1", "0.1", "18446744073709551615", "\"false\"", "\"0\"", "[0]", "{\"a\":0}"}) {
    SCOPED_TRACE(text);
    json::Value v = parse(text);
    EXPECT_TRUE(truthy(&v));
  }
}

TEST(AttrTextOr, FallbackUnlessTruthy) {
  json::Value attrs = parse(R"({"zero":0,"empty":"","null":null,"flag":true,"seven":7,"s":"x","f":0.0,"arr":[]})");
  // The reference points into the parsed value, which must stay alive as long as it is used.
  const json::Object& o = *attrs.as_object();
  for (const char* key : {"missing", "zero", "empty", "null", "f", "arr"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(attr_text_or(o, key, "dflt"), "dflt");
  }
  EXPECT_EQ(attr_text_or(o, "flag", "dflt"), "True");
  EXPECT_EQ(attr_text_or(o, "seven", "dflt"), "7");
  EXPECT_EQ(attr_text_or(o, "s", "dflt"), "x");
}

TEST(StringAttr, OnlyJsonStrings) {
  json::Value attrs = parse(R"({"s":"x","e":"","n":1,"z":null})");
  const json::Object& o = *attrs.as_object();
  EXPECT_EQ(string_attr(o, "s"), "x");
  EXPECT_EQ(string_attr(o, "e"), "");
  EXPECT_EQ(string_attr(o, "n"), std::nullopt);
  EXPECT_EQ(string_attr(o, "z"), std::nullopt);
  EXPECT_EQ(string_attr(o, "missing"), std::nullopt);
}

TEST(Trim, UnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string text;
    std::string trimmed;
    std::string first_word;
  };
  // In the ill-formed row, E2 80 is a three-byte character cut short. It decodes to length 0,
  // which stops trimming at the end, while the first word takes in the stray FF and ends at the
  // real space.
  const Case cases[] = {
      {"  a b  ", "a b", "a"},
      {"\t\n\v\f\r x \u0085", "x", "x"},
      {"\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000y\u3000", "y", "y"},
      {"\u200bz\u200b", "\u200bz\u200b", "\u200bz\u200b"},  // zero width space is not white space
      {"   ", "", ""},
      {"", "", ""},
      {"\xff \xe2\x80", "\xff \xe2\x80", "\xff"},  // ill-formed bytes are never white space
      {"  (SELECT 1)", "(SELECT 1)", "(SELECT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trim(c.text), c.trimmed);
    EXPECT_EQ(first_word(c.text), c.first_word);
  }
  EXPECT_EQ(trim_start("  a  "), "a  ");
  EXPECT_EQ(trim_end("  a \u3000"), "  a");
  EXPECT_TRUE(contains_space("a\u00a0b"));
  EXPECT_FALSE(contains_space("a_b"));
}

TEST(IntReading, IntegersThatFitOnly) {
  EXPECT_EQ(int_reading(nullptr), 0);
  // 15.0 gives 0 although it is whole, because the JSON kind decides and not the numeric value.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"15", 15}, {"-5", -5}, {"15.0", 0}, {"\"15\"", 0}, {"null", 0}, {"true", 0}, {"9223372036854775808", 0}};
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    json::Value v = parse(text);
    EXPECT_EQ(int_reading(&v), want);
  }
}

TEST(StartsWithSelect, UpperCasesFullyWithoutSkippingSpace) {
  EXPECT_TRUE(starts_with_select("select 1"));
  EXPECT_TRUE(starts_with_select("SeLeCt"));
  // The long s takes two bytes, so the ASCII shortcut is refused and the first six characters,
  // seven bytes here, are upper-cased in full.
  EXPECT_TRUE(starts_with_select("\u017felect x"));  // long s upper-cases to S
  EXPECT_FALSE(starts_with_select(" select 1"));
  EXPECT_FALSE(starts_with_select("selec"));
  EXPECT_FALSE(starts_with_select("WITH x AS (SELECT 1)"));
  EXPECT_TRUE(starts_with_select("selecta"));
  EXPECT_TRUE(starts_with_select("SELECT\u00e9"));
  // Here the sixth character is the accented letter, so the prefix upper-cases to "SELEC" and a
  // letter other than T.
  EXPECT_FALSE(starts_with_select("SELEC\u00e9"));
}

// The pass over small objects and the binary search over large ones find the same members.
TEST(FindAttr, SameMembersAsFindInSmallAndLargeObjects) {
  // 16 is the largest size still scanned member by member and 17 the first to use the binary
  // search.
  for (int size : {0, 1, 5, 16, 17, 40}) {
    SCOPED_TRACE(size);
    std::string text = "{";
    for (int i = 0; i < size; ++i) text += (i ? "," : "") + ("\"k" + std::to_string(i) + "\":" + std::to_string(i));
    text += "}";
    const json::Value value = parse(text);
    const json::Object& attrs = *value.as_object();
    for (int i = 0; i < size; ++i) {
      const json::Value* found = find_attr(attrs, "k" + std::to_string(i));
      ASSERT_NE(found, nullptr);
      // Comparing addresses, not values, proves that both lookups reach the same member.
      EXPECT_EQ(found, attrs.find("k" + std::to_string(i)));
    }
    // The explicit length keeps the NUL inside the key; built from the literal alone, it would
    // shrink to "k".
    const std::string with_nul("k\0", 2);
    for (std::string_view missing : {std::string_view(), std::string_view("k"), std::string_view("k0x"),
                                     std::string_view("K1"), std::string_view(with_nul)}) {
      EXPECT_EQ(find_attr(attrs, missing), nullptr) << missing;
    }
  }
}

}  // namespace
}  // namespace qb::analysis
