/*
 * Checks the value texts, the text sets and the call keys against fixed expected results. Most
 * cases are tables of JSON source and wanted output, which parse turns into values and
 * SCOPED_TRACE names on failure. The expected texts are part of what the store holds, so a changed
 * expectation here means that newly written rows no longer match those already in a file.
 */
#include "store/values/value_texts.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "json/reader.hpp"
#include "store/values/call_key.hpp"
#include "store/values/text_sets.hpp"

namespace qb::store {
namespace {

json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  // EXPECT, because ASSERT needs a function returning void. A text that does not parse marks the
  // test failed and yields a null value, so the remaining cases still run.
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : json::Value();
}

TEST(AttrText, ReadsEveryJsonKindAsTheSdksDo) {
  struct Case {
    const char* json;
    const char* text;
  };
  // The rows sit on the edges of the rules: 1 against 1.0, the largest unsigned and smallest
  // signed integers, and 9999999999999998.0 against 1e16, where the one-decimal form gives way to
  // the exponent form. The last row also shows object keys coming out sorted.
  const Case cases[] = {
      {"null", "None"},
      {"true", "True"},
      {"false", "False"},
      {"1", "1"},
      {"-15", "-15"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1.0", "1.0"},
      {"2e0", "2.0"},
      {"-15.0", "-15.0"},
      {"-0.0", "-0.0"},
      {"0.5", "0.5"},
      {"1e20", "1e20"},
      {"1e16", "1e16"},
      {"9999999999999998.0", "9999999999999998.0"},
      {"1.5e-7", "1.5e-7"},
      {"\"\"", ""},
      {"\"plain \\\"text\\\"\"", "plain \"text\""},
      {"[1, \"a\", null]", "[1,\"a\",null]"},
      {"{\"b\": 1, \"a\": [true]}", "{\"a\":[true],\"b\":1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(attr_text(parse(c.json)), c.text);
  }
}

TEST(OptionalAttrText, DropsOnlyMissingNullAndEmptyText) {
  EXPECT_EQ(optional_attr_text(nullptr), std::nullopt);
  const json::Value null_value;
  EXPECT_EQ(optional_attr_text(&null_value), std::nullopt);
  const json::Value empty("");
  EXPECT_EQ(optional_attr_text(&empty), std::nullopt);
  const json::Value no(false);
  EXPECT_EQ(optional_attr_text(&no), "False");
  // The braces pick the unsigned kind; zero is a value here, while truthy_attr_text would drop it.
  const json::Value zero(std::uint64_t{0});
  EXPECT_EQ(optional_attr_text(&zero), "0");
  const json::Value empty_array = parse("[]");
  EXPECT_EQ(optional_attr_text(&empty_array), "[]");
}

TEST(TruthyAttrText, FallsBackForEveryFalsyValue) {
  const json::Value attrs = parse(
      R"({"zero": 0, "zero_float": 0.0, "text_zero": "0", "empty": "", "empty_list": [], "empty_map": {},
          "null": null, "no": false, "yes": true, "list": [0], "negative": -1})");
  // A reference into attrs, which therefore has to stay alive through the loop.
  const json::Object& object = *attrs.as_object();
  struct Case {
    const char* key;
    const char* text;
  };
  // Truth depends on the outer value alone: the string "0" and the list [0] count as true although
  // what they hold looks like zero. The key "missing" is absent from the object on purpose.
  const Case cases[] = {
      {"zero", "fallback"},     {"zero_float", "fallback"}, {"text_zero", "0"},  {"empty", "fallback"},
      {"empty_list", "fallback"}, {"empty_map", "fallback"},  {"null", "fallback"}, {"no", "fallback"},
      {"missing", "fallback"},  {"yes", "True"},            {"list", "[0]"},     {"negative", "-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(truthy_attr_text(object, c.key, "fallback"), c.text);
  }
}

TEST(AttrSqlValue, KeepsTheJsonTypeWhereSqlHasOne) {
  EXPECT_EQ(attr_sql_value(nullptr), SqlValue(SqlNull{}));
  struct Case {
    const char* json;
    SqlValue want;
  };
  // The string "500" stays text while the number 500 becomes an integer, and 9223372036854775807
  // is the last integer before the step to a double.
  const Case cases[] = {
      {"null", SqlNull{}},
      {"true", std::int64_t{1}},
      {"false", std::int64_t{0}},
      {"500", std::int64_t{500}},
      {"-3", std::int64_t{-3}},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"18446744073709551615", 18446744073709551615.0},
      {"2.5", 2.5},
      {"\"500\"", std::string("500")},
      {"{\"b\":1,\"a\":2}", std::string("{\"a\":2,\"b\":1}")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const json::Value value = parse(c.json);
    EXPECT_EQ(attr_sql_value(&value), c.want);
  }
}

TEST(ShortHash, IsTheStartOfTheSha1) {
  // SHA-1("abc") = a9993e364706816aba3e25717850c26c9cd0d89d
  EXPECT_EQ(short_hash("abc"), "a9993e364706816a");
  // The length does not depend on the input.
  EXPECT_EQ(short_hash("").size(), 16u);
}

TEST(TextSets, SortByBytesDropRepeatsAndWrapInCommas) {
  EXPECT_EQ(make_text_set({"b", "a", "b"}), (TextSet{"a", "b"}));
  EXPECT_EQ(make_text_set({"b", "B", "a", "A"}), (TextSet{"A", "B", "a", "b"}));
  // The bytes compare as unsigned, so 0xC3 sorts after "z" (0x7A); as signed chars it would come
  // first. A prefix such as "a" goes before "ab".
  EXPECT_EQ(make_text_set({"ab", "a", "\xc3\xa9", "z"}), (TextSet{"a", "ab", "z", "\xc3\xa9"}));
  EXPECT_EQ(list_text({}), "");
  // The outer commas let a search for ",error," or ",n+1," match at either end of the list.
  EXPECT_EQ(list_text({"error", "n+1"}), ",error,n+1,");
}

TEST(TextSets, RecipientsComeOnlyFromArrays) {
  protocol::Span span;
  span.kind = "mail";
  // The attributes are copied out of the parsed temporary before it is destroyed at the end of the
  // statement.
  span.attrs = *parse(R"({"mail.to": ["b@x", "a@x", 7], "mail.cc": ["a@x", null]})").as_object();
  // Elements need not be strings: 7 and null go through attr_text. The address in both arrays
  // appears once, and byte order puts digits before upper case before lower case.
  EXPECT_EQ(list_text(recipient_set(span)), ",7,None,a@x,b@x,");
  span.attrs = *parse(R"({"mail.to": "a@x", "mail.cc": {"x": 1}})").as_object();
  EXPECT_EQ(list_text(recipient_set(span)), "");
}

TEST(CallKey, SqlCallsShareAKeyByTargetAndTemplateOnly) {
  analysis::Call a;
  a.family = analysis::kFamilySql;
  a.system = "sql";
  a.target = "default";
  a.op = "SELECT";
  a.template_ = "SELECT * FROM t WHERE id = ?";
  // The copy then differs in system, op and via, so equal keys show that none of the three enters
  // the key of a SQL call.
  analysis::Call b = a;
  b.system = "postgresql";
  b.op = "select";
  b.via = analysis::kViaCache;
  EXPECT_EQ(call_key(a), call_key(b));
  EXPECT_EQ(call_key(a), short_hash("default|SELECT * FROM t WHERE id = ?"));

  analysis::Call redis;
  redis.family = analysis::kFamilyRedis;
  redis.system = "redis";
  redis.target = "default";
  redis.op = "GET";
  redis.template_ = "user:{id}";
  // With no via set the hashed text still ends in its separator.
  EXPECT_EQ(call_key(redis), short_hash("redis|default|GET|user:{id}|"));
  redis.via = analysis::kViaTask;
  EXPECT_EQ(call_key(redis), short_hash("redis|default|GET|user:{id}|task"));
}

}  // namespace
}  // namespace qb::store
