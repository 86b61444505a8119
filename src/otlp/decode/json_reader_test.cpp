/*
 * Checks the JSON readers by tables: each case parses a snippet of JSON, reads it and compares the
 * result with a value built by hand. Whole records are compared, so a field that a case leaves out
 * is also checked to keep its default. The tables cover spans, attribute values, the nesting of
 * resources and scopes, and the limits of integers.
 */
#include "otlp/decode/json_reader.hpp"

#include <gtest/gtest.h>

#include "json/reader.hpp"

namespace qb::otlp {
namespace {

// A snippet that does not parse fails the test but does not stop it: the default value is
// returned, so the empty result is never dereferenced. ASSERT_TRUE could not stand here, as it
// needs a function that returns void.
json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

// This and the next helper join parsing and reading, so a case is JSON text in and a record out.
OtlpSpan span(std::string_view text) { return span_from_json(parsed(text)); }
AnyValue value(std::string_view text) { return any_value_from_json(parsed(text)); }

// The bytes of the mixed-case trace id in the first case. The explicit length matters for ids that
// hold a zero byte, like the span id there, which would otherwise end at its leading \x00.
const std::string kTrace16 = std::string("\x5b\x8e\xfa\xdd\x5b\x8e\xfa\xdd\x5b\x8e\xfa\xdd\x5b\x8e\xfa\xdd", 16);

TEST(OtlpJsonReader, ReadsSpanFields) {
  struct Case {
    const char* name;
    const char* json;
    OtlpSpan want;
  };
  // In "0azz0b1" the pairs are 0a, zz and 0b, with 1 left over, so two bytes remain. In "0é0c" the
  // é takes two bytes of UTF-8, which shifts the pairs: 0 goes with its first byte, its second
  // byte with 0, and c is left over, so no byte comes out. The event time 18446744073709551616 is
  // 2^64, one more than fits, and gives 0.
  const Case cases[] = {
      {"hex ids of 32 and 16 digits, any case",
       R"({"traceId":"5B8EFADD5b8efadd5B8eFaDd5b8efadd","spanId":"00f067aa0ba902b7"})",
       OtlpSpan{.trace_id = kTrace16, .span_id = std::string("\x00\xf0\x67\xaa\x0b\xa9\x02\xb7", 8)}},
      {"snake_case ids when the camelCase member is absent", R"({"trace_id":"0a0b","span_id":"+f+1"})",
       OtlpSpan{.trace_id = "\x0a\x0b", .span_id = "\x0f\x01"}},
      {"a camelCase id of the wrong type is not replaced", R"({"traceId":7,"trace_id":"0a","spanId":null,"span_id":"0b"})",
       OtlpSpan{}},
      {"bad pairs are skipped, an odd last byte ignored", R"({"traceId":"0azz0b1","spanId":"0é0c"})",
       OtlpSpan{.trace_id = "\x0a\x0b", .span_id = ""}},
      {"a start time as a decimal text or a JSON integer",
       R"({"startTimeUnixNano":"1733990400000000001","end_time_unix_nano":1733990400000000002})",
       OtlpSpan{.start_time_unix_nano = 1733990400000000001ULL, .end_time_unix_nano = 1733990400000000002ULL}},
      {"a start time as a float, a negative text or beyond 64 bits",
       R"({"startTimeUnixNano":1.7e18,"endTimeUnixNano":"-5","events":[{"timeUnixNano":"18446744073709551616"}]})",
       OtlpSpan{.events = {Event{}}}},
      {"the largest unsigned time", R"({"startTimeUnixNano":"+18446744073709551615"})",
       OtlpSpan{.start_time_unix_nano = 18446744073709551615ULL}},
      {"flags of 256, and flags beyond 32 bits", R"({"flags":256})", OtlpSpan{.flags = 256}},
      {"flags beyond 32 bits", R"({"flags":4294967296})", OtlpSpan{}},
      {"kind by name", R"({"kind":"SPAN_KIND_SERVER"})", OtlpSpan{.kind = 2}},
      {"kind by number", R"({"kind":2})", OtlpSpan{.kind = 2}},
      {"kind by a name in lower case", R"({"kind":"span_kind_server"})", OtlpSpan{}},
      {"kind 9", R"({"kind":9})", OtlpSpan{.kind = 9}},
      {"kind as a text of digits", R"({"kind":"2"})", OtlpSpan{}},
      {"kind below the 32-bit range", R"({"kind":-2147483649})", OtlpSpan{}},
      {"a status with only a code", R"({"status":{"code":2}})", OtlpSpan{.status = Status{"", 2}}},
      {"a status by name", R"({"status":{"code":"STATUS_CODE_ERROR","message":"boom"}})",
       OtlpSpan{.status = Status{"boom", 2}}},
      {"a null status", R"({"status":null})", OtlpSpan{.status = Status{}}},
      {"no status", R"({"name":"n"})", OtlpSpan{.name = "n"}},
      {"a name that is not a text", R"({"name":5})", OtlpSpan{}},
      {"events and attributes, non-objects among them",
       R"({"events":[{"name":"exception","time_unix_nano":"5","attributes":[{"key":"a"}]},3],"attributes":[1,{"key":"k","value":null}]})",
       OtlpSpan{.attributes = {KeyValue{}, KeyValue{"k", AnyValue{}}},
                .events = {Event{5, "exception", {KeyValue{"a", std::nullopt}}}, Event{}}}},
  };
  // The trace puts the case's name into a failure message, and EXPECT_EQ lets the later cases run
  // after a failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(span(c.json), c.want);
  }
}

TEST(OtlpJsonReader, ReadsAttributeValues) {
  constexpr std::int64_t kMax = INT64_MAX;
  struct Case {
    const char* name;
    const char* json;
    AnyValue want;
  };
  // The twenty-digit texts fit 128 bits but not 64, which is why they saturate rather than hold
  // nothing. 4.2 is no integer, and with no other member to try the value stays empty. The null
  // array and the mistyped text show the two rules side by side: the first counts by being there,
  // the second is passed over.
  const Case cases[] = {
      {"a text", R"({"stringValue":"x"})", AnyValue{std::string("x")}},
      {"an integer as a decimal text", R"({"intValue":"-42"})", AnyValue{std::int64_t{-42}}},
      {"an integer as a number", R"({"int_value":42})", AnyValue{std::int64_t{42}}},
      {"an integer given as a float holds nothing", R"({"intValue":4.2})", AnyValue{}},
      {"twenty digits saturate", R"({"intValue":"99999999999999999999"})", AnyValue{kMax}},
      {"and so do twenty digits with a minus sign", R"({"intValue":"-99999999999999999999"})", AnyValue{kMax}},
      {"an unsigned number above the signed range", R"({"intValue":18446744073709551615})", AnyValue{kMax}},
      {"a mistyped text lets the boolean through", R"({"stringValue":5,"boolValue":true})", AnyValue{true}},
      {"a double from any number", R"({"doubleValue":3})", AnyValue{3.0}},
      {"NaN as a text is no double", R"({"doubleValue":"NaN"})", AnyValue{}},
      {"bytes keep their text", R"({"bytesValue":"AP8="})", AnyValue{std::string("AP8=")}},
      {"a null array", R"({"arrayValue":null})", AnyValue{ArrayValue{}}},
      {"an array of a value and a bare number", R"({"arrayValue":{"values":[{"boolValue":false},7]}})",
       AnyValue{ArrayValue{{AnyValue{false}, AnyValue{}}}}},
      {"a key-value list", R"({"kvlist_value":{"values":[{"key":"a","value":{"intValue":1}}]}})",
       AnyValue{KeyValueList{{KeyValue{"a", AnyValue{std::int64_t{1}}}}}}},
      {"nothing that applies", R"({"other":1})", AnyValue{}},
      {"not an object", R"("text")", AnyValue{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(value(c.json), c.want);
  }
}

TEST(OtlpJsonReader, ReadsResourceAndScopes) {
  EXPECT_EQ(resource_spans_from_json(parsed("5")), ResourceSpans{});
  // The null resource is present with no attributes, the version 1 is no text and reads as "", and
  // the bare 7 still takes its place in the list as a default ScopeSpans.
  EXPECT_EQ(resource_spans_from_json(parsed(R"({"resource":null,"scope_spans":[{"scope":{"name":"lib","version":1}},7]})")),
            (ResourceSpans{Resource{}, {ScopeSpans{InstrumentationScope{"lib", ""}, {}}, ScopeSpans{}}}));
  EXPECT_EQ(resource_spans_from_json(parsed(R"({"scopeSpans":{},"scope_spans":[{}]})")), ResourceSpans{})
      << "a camelCase list that is not an array gives no scopes";
}

TEST(OtlpJsonReader, ReadsIntegersWithinSigned128Bits) {
  struct Case {
    const char* json;
    std::optional<Int128> want;
  };
  // The shift is done unsigned because 2^127 is one more than the signed type holds; less 1 it is
  // the largest value.
  const Int128 max = static_cast<Int128>((static_cast<unsigned __int128>(1) << 127) - 1);
  // The first three are the largest value, the smallest and one above the largest, which has the
  // digits of the smallest without its sign. Quoted integers go through the digit loop, while the
  // bare -9223372036854775808 is taken from the tree's own integer.
  const Case cases[] = {
      {R"("170141183460469231731687303715884105727")", max},
      {R"("-170141183460469231731687303715884105728")", -max - 1},
      {R"("170141183460469231731687303715884105728")", std::nullopt},
      {R"("+0")", 0},
      {R"("")", std::nullopt},
      {R"("-")", std::nullopt},
      {R"(" 1")", std::nullopt},
      {R"("1e3")", std::nullopt},
      {"1e3", std::nullopt},
      {"-9223372036854775808", static_cast<Int128>(INT64_MIN)},
      {"true", std::nullopt},
  };
  for (const Case& c : cases) {
    // EXPECT_TRUE reports only that the comparison was false, so the trace is what tells which
    // text failed.
    SCOPED_TRACE(c.json);
    EXPECT_TRUE(integer_from_json(parsed(c.json)) == c.want);
  }
}

}  // namespace
}  // namespace qb::otlp
