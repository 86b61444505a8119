/*
 * Pins down a JSON object as a container ordered by key bytes with one value per key, and a JSON
 * value as a set of distinct kinds. Building an object in bulk is checked first against a
 * handwritten list and then against a std::map, and single edits must keep the same order. The
 * value tests cover the limits of number conversion and lookups in values that are not objects.
 */
#include "json/value.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qb::json {
namespace {

// Collects keys in iteration order, so one comparison with a list checks both the order and the
// absence of repeats.
std::vector<std::string> keys(const Object& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o) out.push_back(k);
  return out;
}

// "b" arrives with 1, 4 and 7, so 7 must remain. "B" (0x42) sorts before "a" (0x61), and the key
// starting with 0xC3 comes last only if bytes compare as unsigned.
TEST(Object, FromUnsortedSortsByBytesAndKeepsTheLaterValue) {
  std::vector<Object::Member> members;
  for (const auto& [k, v] : std::vector<std::pair<std::string, int>>{
           {"b", 1}, {"\xC3\xA9", 2}, {"a", 3}, {"b", 4}, {"B", 5}, {"a", 6}, {"b", 7}, {"", 8}}) {
    members.emplace_back(k, Value(v));
  }
  const Object o = Object::from_unsorted(std::move(members));
  EXPECT_EQ(keys(o), (std::vector<std::string>{"", "B", "a", "b", "\xC3\xA9"}));
  EXPECT_EQ(*o.find("a"), Value(6));
  EXPECT_EQ(*o.find("b"), Value(7));
  EXPECT_EQ(o.find("c"), nullptr);
}

// Against a plain reference (a std::map where a later value replaces the earlier): inputs already
// sorted, reversed, with repeats in and out of order, and beyond the small-map size.
TEST(Object, FromUnsortedMatchesAMapWhereTheLaterValueWins) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;  // member i gets the value i
  };
  std::vector<std::string> many;  // 40 keys, every third repeated later
  // 17 and 31 share no factor, so i = 0..30 gives 31 different keys in scrambled order, and i =
  // 31..39 repeats the keys of i = 0..8.
  for (int i = 0; i < 40; ++i) many.push_back("k" + std::to_string((i * 17) % 31));
  std::vector<std::string> sorted_many;
  // Starting at 100 gives each number three digits, so text order equals numeric order; "k10"
  // would sort before "k9".
  for (int i = 0; i < 40; ++i) sorted_many.push_back("k" + std::to_string(100 + i));
  std::vector<std::string> reversed_many(sorted_many.rbegin(), sorted_many.rend());
  const Case cases[] = {
      {"empty", {}},
      {"one", {"a"}},
      {"sorted", {"a", "b", "c", "d"}},
      {"reversed", {"d", "c", "b", "a"}},
      {"prefixes", {"http.status_code", "http", "http.method", "", "http.method.x"}},
      {"zero bytes and eight-byte heads",
       {std::string("ab\0", 3), "ab", std::string("ab\0c", 4), "abcdefghi", "abcdefgh", "abcdefgh\x80", "\xff"}},
      {"repeat in order", {"a", "a", "b"}},
      {"repeat out of order", {"b", "a", "c", "a", "b", "a"}},
      {"all the same", {"x", "x", "x", "x"}},
      {"large with repeats", many},
      {"large sorted", sorted_many},
      {"large reversed", reversed_many},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Object::Member> members;
    std::map<std::string, Value> want;
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      members.emplace_back(c.keys[i], Value(static_cast<int>(i)));
      // Assigning through operator[] overwrites, which makes the map keep the later value; insert
      // would keep the first.
      want[c.keys[i]] = Value(static_cast<int>(i));
    }
    const Object o = Object::from_unsorted(std::move(members));
    const std::vector<Object::Member> got(o.begin(), o.end());
    EXPECT_EQ(got, (std::vector<Object::Member>(want.begin(), want.end())));
  }
}

TEST(Object, SetEraseAndEraseIfKeepTheOrder) {
  Object o;
  o.set("m", 1);
  o.set("c", 2);
  o.set("x", 3);
  // Setting an existing key replaces its value in place, so the size stays 3 and "c" keeps its
  // position.
  EXPECT_EQ(o.set("c", "replaced"), Value("replaced"));
  EXPECT_EQ(o.size(), 3u);
  EXPECT_EQ(keys(o), (std::vector<std::string>{"c", "m", "x"}));
  EXPECT_TRUE(o.erase("m"));
  EXPECT_FALSE(o.erase("m"));
  o.set("a", 4);
  o.erase_if([](const std::string& k, const Value&) { return k == "x"; });
  EXPECT_EQ(keys(o), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(o.contains("a"));
  EXPECT_FALSE(o.contains("x"));
}

TEST(Value, NumbersConvertOnlyWhereTheyFit) {
  EXPECT_EQ(Value(std::uint64_t{9223372036854775807ULL}).as_int64(), INT64_MAX);
  // 2^63 is one more than an int64 can hold, so there is no result instead of a wrapped negative
  // number.
  EXPECT_EQ(Value(std::uint64_t{9223372036854775808ULL}).as_int64(), std::nullopt);
  EXPECT_EQ(Value(std::int64_t{-4}).as_int64(), -4);
  // Doubles are refused even when whole, as 4.0 is.
  EXPECT_EQ(Value(4.0).as_int64(), std::nullopt);
  EXPECT_EQ(Value("4").as_int64(), std::nullopt);
  // 2^64 - 1 has no double of its own; as_f64 rounds to the nearest, 2^64, where as_int64 would
  // refuse.
  EXPECT_EQ(Value(std::uint64_t{18446744073709551615ULL}).as_f64(), 18446744073709551616.0);
  EXPECT_EQ(Value(std::int64_t{-4}).as_f64(), -4.0);
  EXPECT_EQ(Value(0.5).as_f64(), 0.5);
  EXPECT_EQ(Value(true).as_f64(), std::nullopt);
  EXPECT_NE(Value(std::uint64_t{1}), Value(std::int64_t{1}));  // kinds differ
}

TEST(Value, FindLooksIntoObjectsOnly) {
  Object o;
  o.set("k", Array{Value(1)});
  Value v(std::move(o));
  ASSERT_NE(v.find("k"), nullptr);
  EXPECT_EQ(v.find("k")->as_array()->size(), 1u);
  EXPECT_EQ(v.find("missing"), nullptr);
  // An array or a null gives nullptr just like a missing key, so a caller may look up without
  // checking the kind first.
  EXPECT_EQ(Value(Array{}).find("k"), nullptr);
  EXPECT_EQ(Value().find("k"), nullptr);
}

}  // namespace
}  // namespace qb::json
