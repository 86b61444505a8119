#include "protocol/decode_batch.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qb::protocol
