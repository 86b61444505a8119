#include "protocol/decode_batch.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "protocol/trace_reader.hpp"

namespace qb::protocol {
namespace {

using Kind = json::Error::Kind;

const std::string kGood = R"({"id":"A","kind":"http","name":"GET /","start":1})";

std::vector<std::string> texts(const std::vector<ReceivedTrace>& traces) {
  std::vector<std::string> out;
  for (const ReceivedTrace& t : traces) out.push_back(t.json);
  return out;
}

TEST(DecodeBatch, KeepsEachElementsExactBytes) {
  struct Case {
    const char* name;
    std::string payload;
    std::vector<std::string> want;
  };
  const std::string multi_line = "{\n  \"id\": \"B\", \"kind\": \"task\",\n\t\"name\": \"x\", \"start\": 2, \"u\": \"\\u00e9\"\n}";
  const Case cases[] = {
      {"empty array", "[]", {}},
      {"empty array in white space", " \r\n\t[ \n ]\n ", {}},
      {"white space around and between elements", "\n [ " + kGood + " ,\n\n" + multi_line + "\t]\r\n",
       {kGood, multi_line}},
      {"same id twice: both, in order", "[" + kGood + "," + kGood + "]", {kGood, kGood}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_batch(c.payload);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(texts(*got), c.want);
  }
  auto two = decode_batch("[" + kGood + ",\n" + multi_line + "]");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].trace.id, "A");
  EXPECT_EQ((*two)[1].trace.id, "B");
  EXPECT_EQ((*two)[1].trace.kind, "task");
}

TEST(DecodeBatch, ReportsTheFirstErrorWhereItStands) {
  struct Case {
    const char* name;
    std::string payload;
    Kind kind;
    std::uint32_t line;
    std::uint32_t column;
    std::string mentions;
  };
  const std::string no_kind = R"({"id":"A","name":"GET /","start":1})";  // 35 bytes
  const Case cases[] = {
      {"empty payload", "", Kind::kSyntax, 1, 0, "EOF"},
      {"payload that is an object", "{}", Kind::kWrongType, 1, 1, "a sequence"},
      {"two arrays", "[] []", Kind::kSyntax, 1, 4, "trailing"},
      // Counted in the element's own text: its first byte is line 1 column 1.
      {"a number after a valid trace", "[\n  " + kGood + ",\n  5\n]", Kind::kWrongType, 1, 1, "a Trace"},
      {"second element lacks kind", "[" + kGood + ",\n\n   " + no_kind + "]", Kind::kMissingField, 1, 35, "`kind`"},
      // The whole payload's syntax is checked before any document is read.
      {"bad document, then an unclosed string", "[" + no_kind + ",\n" + kGood + ",\n\"abc]", Kind::kSyntax, 3, 5,
       "string"},
      {"invalid UTF-8 positioned in the payload",
       "[" + kGood + ",\n" + R"({"id":"A","kind":"http","name":"a)" + "\xff" + R"(","start":1}])", Kind::kSyntax, 2,
       34, "UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_batch(c.payload);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind) << got.error().message;
    EXPECT_EQ(got.error().line, c.line) << got.error().message;
    EXPECT_EQ(got.error().column, c.column) << got.error().message;
    EXPECT_NE(got.error().message.find(c.mentions), std::string::npos) << got.error().message;
  }
}

TEST(DecodeBatch, EachElementGetsAFreshNestingBudget) {
  // The element's object and attrs take two levels, the attribute value 125: 127 open at once in
  // the element, 128 counted from the payload's array.
  auto element = [](int attr_levels) {
    return R"({"id":"A","kind":"http","name":"GET /","start":1,"attrs":{"a":)" + std::string(attr_levels, '[') +
           std::string(attr_levels, ']') + "}}";
  };
  auto ok = decode_batch("[" + element(125) + "]");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->size(), 1u);

  auto too_deep = decode_batch("[" + element(126) + "]");
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().kind, Kind::kNesting) << too_deep.error().message;
}

// Valid payloads are decoded in one pass and everything else by the two-pass procedure; whichever
// path a payload takes, the result must be what the two passes alone give, to the byte and to the
// error position.
std::expected<std::vector<ReceivedTrace>, json::Error> decode_in_two_passes(std::string_view payload) {
  auto elements = json::array_elements(payload);
  if (!elements) return std::unexpected(elements.error());
  std::vector<ReceivedTrace> out;
  for (std::string_view element : *elements) {
    auto trace = trace_from_slice(element);
    if (!trace) return std::unexpected(trace.error());
    out.push_back(ReceivedTrace{std::move(*trace), std::string(element)});
  }
  return out;
}

TEST(DecodeBatch, OnePassAgreesWithTheTwoPassProcedure) {
  const std::string deep_attr = std::string(125, '[') + std::string(125, ']');
  std::string long_escaped = R"({"id":"A","kind":"k","name":"n","start":1,"attrs":{)";
  for (int i = 0; i < 40; ++i) long_escaped += "\"k" + std::to_string(i) + R"(":"SELECT \"t\".\"c\" FROM \"t\"",)";
  long_escaped += R"("z":"\u00e9"}})";
  const std::string payloads[] = {
      "[]",
      " [ " + kGood + " ,\n\t" + kGood + " ] ",
      "[" + kGood + "," + R"(["B","task","t",2,5,"error",{"x":[1.5,-0,"\u00e9"]}])" + "]",
      "[" + kGood + ",]",                                          // trailing comma
      "[" + kGood + "," + kGood,                                   // text ends inside the array
      "[" + kGood + "] []",                                        // characters after the array
      "[" + kGood + ",5]",                                         // a number where a trace stands
      R"([{"id":"A","name":"n","start":1}])",                      // missing kind
      R"([{"id":"A","kind":"k","name":"n","start":1,"start":2}])", // duplicate field
      R"([{"id":"A","kind":"k","name":"n","start":1},{"id":"B","kind":"k","name":"n","start":1,"x":"\u12"}])",
      R"([{"id":"A","kind":"k","name":"n","start":1,"attrs":{"a":")" + std::string("\xff") + R"("}}])",
      R"([{"id":"A","kind":"k","name":"n","start":1,"attrs":{"a":)" + deep_attr + "}}]",
      R"([{"id":"A","kind":"k","name":"n","start":1,"attrs":{"a":[)" + deep_attr + "]}}]",  // one level too deep
      R"([{"kind":"k"},{"id":"B","kind":"k","name":"n","start":1,"x":"unclosed]))",  // syntax error wins
      "[" + kGood + "," + R"({"id":"A","kind":"http","name":"GET /","start":1.0})" + "]",
      // One reader serves the whole payload: what one document leaves in its buffers (a long
      // decoded string, a large map) must not show in the next, and the element after an
      // array-form trace starts where that trace ends.
      "[" + long_escaped + "," + R"({"id":"\"B\"","kind":"k","name":"n","start":1,"attrs":{"q":"\n"}})" + "]",
      "[\n" + kGood + "\n,\n" + R"(["B","task","t",2])" + " , " + kGood + "\n]",
      "[" + kGood + "," + R"(["B","task","t",2,5,"ok",{},[],[],[],[],[],1])" + "]",  // one element too many
      "[" + kGood + "\n,\n]",                                     // trailing comma after a newline
      "[" + kGood + " " + kGood + "]",                             // missing comma
      "[" + kGood + "," + R"({"id":"A","kind":"k","name":"n","start":1,"attrs":{"a":[)" + deep_attr + "]}}" + "," +
          kGood + "]",  // too deep after a document that was not
      "[" + kGood + "," + R"({"id":"A","kind":"k","name":"n","start":1,"attrs":{"a":)" + deep_attr + "}}" + "]",
  };
  for (const std::string& payload : payloads) {
    SCOPED_TRACE(payload.substr(0, 120));
    auto got = decode_batch(payload);
    auto want = decode_in_two_passes(payload);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      ASSERT_EQ(got->size(), want->size());
      for (std::size_t i = 0; i < want->size(); ++i) {
        EXPECT_EQ((*got)[i].json, (*want)[i].json);
        EXPECT_EQ((*got)[i].trace, (*want)[i].trace);
      }
    } else {
      EXPECT_EQ(got.error().kind, want.error().kind);
      EXPECT_EQ(got.error().message, want.error().message);
    }
  }
}

}  // namespace
}  // namespace qb::protocol
