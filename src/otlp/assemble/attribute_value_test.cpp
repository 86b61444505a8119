/*
 * Checks the conversion rules through the functions that return JSON values, which write the JSON
 * text and parse it back, so each case covers writer and reader together. Results are compared as
 * compact JSON, where a text keeps its quotes and so differs from a null. The last test covers the
 * base-32 and hexadecimal writers behind the ids of trace documents.
 */
#include "otlp/assemble/attribute_value.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "json/writer.hpp"
#include "otlp/assemble/ids.hpp"

namespace qb::otlp {
namespace {

KeyValue kv(std::string key, AnyValue value) { return KeyValue{std::move(key), std::move(value)}; }

TEST(AttributeValue, ConvertsEachKindOfValue) {
  struct Case {
    const char* name;
    std::optional<AnyValue> value;
    std::string want;  // compact JSON
  };
  const Case cases[] = {
      {"no value at all", std::nullopt, "null"},
      {"a value holding nothing", AnyValue{}, "null"},
      {"a text", AnyValue{std::string("a\"b")}, R"("a\"b")"},
      {"a boolean", AnyValue{false}, "false"},
      {"an integer", AnyValue{std::int64_t{-7}}, "-7"},
      {"a double", AnyValue{1.5}, "1.5"},
      {"infinity", AnyValue{INFINITY}, "null"},
      {"bytes as hexadecimal", AnyValue{BytesValue{std::string("\x00\xff", 2)}}, R"("00ff")"},
      {"an array with NaN and nothing", AnyValue{ArrayValue{{AnyValue{NAN}, AnyValue{}, AnyValue{true}}}},
       "[null,null,true]"},
      {"a key-value list as sorted compact text",
       AnyValue{KeyValueList{{kv("b", AnyValue{std::int64_t{1}}), kv("a", AnyValue{true})}}}, R"("{\"a\":true,\"b\":1}")"},
      {"a list inside a list stays text inside the text",
       AnyValue{KeyValueList{{kv("l", AnyValue{KeyValueList{{kv("x", AnyValue{})}}})}}}, R"("{\"l\":\"{\\\"x\\\":null}\"}")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::to_compact(attribute_value(c.value)), c.want);
  }
}

TEST(AttributeValue, MapsSortKeysAndKeepTheLaterOfTwo) {
  // Byte order puts ab between a and b, and the b given last replaces the first one although other
  // keys stand between them.
  const json::Object map = attribute_map({kv("b", AnyValue{std::int64_t{1}}), kv("a", AnyValue{std::int64_t{2}}),
                                          kv("ab", AnyValue{}), kv("b", AnyValue{std::int64_t{3}})});
  EXPECT_EQ(json::to_compact(json::Value(map)), R"({"a":2,"ab":null,"b":3})");
}

// Nested key-value lists are escaped once more per level, which doubles the backslashes each time:
// past the nesting bound the innermost list becomes null, so a small input cannot grow without end.
TEST(AttributeValue, BoundsNestedKeyValueLists) {
  const auto nested = [](int depth) {
    AnyValue v{std::string("leaf")};
    // Wraps from the inside out, so `depth` lists surround the leaf; with 4 the leaf is kept, with
    // 5 the innermost list, and the leaf in it, becomes null.
    for (int i = 0; i < depth; ++i) v = AnyValue{KeyValueList{{kv("k", std::move(v))}}};
    return v;
  };
  const std::string deepest_kept = json::to_compact(attribute_value(nested(kMaxNestedKeyValueLists)));
  EXPECT_NE(deepest_kept.find("leaf"), std::string::npos);
  const std::string cut = json::to_compact(attribute_value(nested(kMaxNestedKeyValueLists + 1)));
  EXPECT_EQ(cut.find("leaf"), std::string::npos);
  EXPECT_NE(cut.find("null"), std::string::npos);
  EXPECT_LT(json::to_compact(attribute_value(nested(40))).size(), 1000u) << "was 2^40 bytes unbounded";
}

TEST(Ids, WriteBase32AndHex) {
  EXPECT_EQ(base32_id(0), std::string(26, '0'));
  EXPECT_EQ(base32_id(1), std::string(25, '0') + "1");
  // 26 digits of 5 bits hold 130 bits, two more than the number has, so the first digit never
  // exceeds 7.
  EXPECT_EQ(base32_id(~Uint128{0}), "7" + std::string(25, 'Z'));
  // The length is given because the first byte is zero and would end a C string.
  const std::string trace("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16);
  const Uint128 trace_id = read_u128(trace);
  const std::uint64_t span_id = read_u64("\x10\x11\x12\x13\x14\x15\x16\x17");
  // Each half of the trace id is joined with the same span id: the last 13 digits agree and the
  // first 13 tell the halves apart.
  EXPECT_EQ(base32_id(join_u64(low_u64(trace_id), span_id)), "081450P30D1R7H048J2CA1A5GQ");
  EXPECT_EQ(base32_id(join_u64(high_u64(trace_id), span_id)), "00041061050R3H048J2CA1A5GQ");
  EXPECT_EQ(hex_bytes(trace), "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(hex_bytes(""), "");
}

}  // namespace
}  // namespace qb::otlp
