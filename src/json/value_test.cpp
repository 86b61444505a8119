#include "json/value.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qb::json {
namespace {

std::vector<std::string> keys(const Object& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o) out.push_back(k);
  return out;
}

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

TEST(Object, SetEraseAndEraseIfKeepTheOrder) {
  Object o;
  o.set("m", 1);
  o.set("c", 2);
  o.set("x", 3);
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
  EXPECT_EQ(Value(std::uint64_t{9223372036854775808ULL}).as_int64(), std::nullopt);
  EXPECT_EQ(Value(std::int64_t{-4}).as_int64(), -4);
  EXPECT_EQ(Value(4.0).as_int64(), std::nullopt);
  EXPECT_EQ(Value("4").as_int64(), std::nullopt);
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
  EXPECT_EQ(Value(Array{}).find("k"), nullptr);
  EXPECT_EQ(Value().find("k"), nullptr);
}

}  // namespace
}  // namespace qb::json
