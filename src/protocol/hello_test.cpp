/*
 * Exercises read_hello on whole handshake lines through two tables, one of inputs that must parse
 * and one of inputs that must fail. Accepted lines are compared as complete Hello values, so a
 * field that changes by accident fails the case as well. Refused lines are checked for error kind,
 * position and fragments of the message. The cases share no state, and each parses its own text.
 */
#include "protocol/hello.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qb::protocol {
namespace {

using Kind = json::Error::Kind;

// Starts from the member initialisers and lets the caller change what a case is about, so an
// expectation names only the limit that differs from its default.
Thresholds thresholds(auto change) {
  Thresholds t;
  change(t);
  return t;
}

TEST(ReadHello, ReadsBothFormsWithDefaultsPerField) {
  struct Case {
    const char* name;
    std::string line;
    Hello want;
  };
  // Spelled out in declaration order instead of taken from Thresholds{}, so changing an
  // initialiser in the header fails the cases that use it.
  const Thresholds defaults{3, 100, 500, 500, 5, 1000, 1000};
  // The array forms pin positions to fields: [1,null] is enough because only the third position
  // may be left out, and the distinct values 1 to 7 would expose two swapped thresholds.
  const Case cases[] = {
      {"protocol only", "{\"protocol\":1}\n", Hello{1, std::nullopt, defaults}},
      {"max_traces null is none", R"({"protocol":1,"max_traces":null})", Hello{1, std::nullopt, defaults}},
      {"negative max_traces", R"({"protocol":1,"max_traces":-5})", Hello{1, -5, defaults}},
      {"one threshold by name, unknown key skipped",
       R"({"protocol":1,"thresholds":{"slow_sql_ms":50,"colour":"red"}})",
       Hello{1, std::nullopt, thresholds([](Thresholds& t) { t.slow_sql_ms = 50; })}},
      {"negative threshold accepted", R"({"protocol":1,"thresholds":{"n_plus_one":-1}})",
       Hello{1, std::nullopt, thresholds([](Thresholds& t) { t.n_plus_one = -1; })}},
      {"thresholds array, the rest default", R"({"protocol":1,"thresholds":[10]})",
       Hello{1, std::nullopt, thresholds([](Thresholds& t) { t.n_plus_one = 10; })}},
      {"empty thresholds array", R"({"protocol":1,"thresholds":[]})", Hello{1, std::nullopt, defaults}},
      {"other versions are read", R"({"protocol":2,"x":[{"y":null}]})", Hello{2, std::nullopt, defaults}},
      {"largest unsigned protocol", R"({"protocol":18446744073709551615})",
       Hello{UINT64_MAX, std::nullopt, defaults}},
      {"array form of two", "[1,null]\n", Hello{1, std::nullopt, defaults}},
      {"array form of three", "[1,20,[1,2,3,4,5,6,7]]", Hello{1, 20, Thresholds{1, 2, 3, 4, 5, 6, 7}}},
      {"white space before the newline", "{\"protocol\":1} \t\r\n", Hello{1, std::nullopt, defaults}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_hello(c.line);
    // Must stop here on failure, since the next check dereferences the result. That also ends the
    // test, so later cases do not run.
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ReadHello, ReportsEachErrorWithItsPosition) {
  struct Case {
    const char* name;
    std::string line;
    Kind kind;
    std::uint32_t line_no;
    std::uint32_t column;
    // Fragments that must each occur in the message; an empty list leaves only kind and position
    // checked.
    std::vector<std::string> mentions;
  };
  // Columns count from 1 and point at the last byte of what was refused. In {"protocol":-1} the
  // number fills columns 13 and 14, so 14 is reported. A repeated key is reported at its closing
  // quote, before its value is read, while missing fields and wrong lengths are reported at the
  // closing brace or bracket.
  const Case cases[] = {
      {"negative protocol", "{\"protocol\":-1}\n", Kind::kOutOfRange, 1, 14, {"-1", "an unsigned 64-bit integer"}},
      {"protocol beyond 64 bits is a float", R"({"protocol":18446744073709551616})", Kind::kWrongType, 1, 32,
       {"floating-point number", "an unsigned 64-bit integer"}},
      {"protocol as a string", "{\"protocol\":\"1\"}\n", Kind::kWrongType, 1, 15,
       {"string \"1\"", "an unsigned 64-bit integer"}},
      {"empty object", "{}\n", Kind::kMissingField, 1, 2, {"`protocol`"}},
      {"Protocol with a capital P", "{\"Protocol\":1}\n", Kind::kMissingField, 1, 14, {"`protocol`"}},
      {"protocol twice", R"({"protocol":1,"protocol":1})", Kind::kDuplicateField, 1, 24, {"`protocol`"}},
      {"a null max_traces counts as present", R"({"protocol":1,"max_traces":null,"max_traces":3})",
       Kind::kDuplicateField, 1, 44, {"`max_traces`"}},
      {"threshold twice", R"({"protocol":1,"thresholds":{"slow_sql_ms":1,"slow_sql_ms":2}})", Kind::kDuplicateField, 1,
       57, {"`slow_sql_ms`"}},
      {"null thresholds", R"({"protocol":1,"thresholds":null})", Kind::kWrongType, 1, 31, {"null", "a Thresholds"}},
      {"thresholds of another type", R"({"protocol":1,"thresholds":5})", Kind::kWrongType, 1, 28,
       {"integer `5`", "a Thresholds"}},
      {"fractional threshold", R"({"protocol":1,"thresholds":{"slow_sql_ms":2.5}})", Kind::kWrongType, 1, 45,
       {"floating-point number", "a signed 64-bit integer"}},
      {"not a record", "5\n", Kind::kWrongType, 1, 1, {"integer `5`", "a Hello"}},
      {"array of one", "[1]\n", Kind::kWrongLength, 1, 3, {"invalid length 1", "a Hello of 3 fields"}},
      {"empty array", "[]\n", Kind::kWrongLength, 1, 2, {"invalid length 0", "a Hello of 3 fields"}},
      {"fourth element", "[1,null,[],4]\n", Kind::kWrongLength, 1, 13, {"invalid length 4", "a Hello of 3 fields"}},
      {"eight thresholds", "[1,null,[1,2,3,4,5,6,7,8]]\n", Kind::kWrongLength, 1, 25,
       {"invalid length 8", "a Thresholds of 7 fields"}},
      {"comma before the closing bracket", "[1,null,[],]\n", Kind::kSyntax, 1, 12, {}},
      {"text after the object", "{\"protocol\":1} x\n", Kind::kSyntax, 1, 16, {}},
      // The line's own newline is read, so the end of the text is on line 2.
      {"only a newline", "\n", Kind::kSyntax, 2, 0, {"EOF"}},
      {"line stops before the brace", "{\"protocol\":1\n", Kind::kSyntax, 2, 0, {"EOF"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_hello(c.line);
    ASSERT_FALSE(got);
    // Refers into got, so it is valid only within this iteration.
    const json::Error& e = got.error();
    EXPECT_EQ(e.kind, c.kind) << e.message;
    EXPECT_EQ(e.line, c.line_no) << e.message;
    EXPECT_EQ(e.column, c.column) << e.message;
    for (const std::string& m : c.mentions) EXPECT_NE(e.message.find(m), std::string::npos) << e.message << " lacks " << m;
  }
}

}  // namespace
}  // namespace qb::protocol
