#include "analysis/detail/json_value_end.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace qb::analysis::detail {
namespace {

constexpr std::size_t npos = std::string_view::npos;

TEST(ContainerEnd, FindsTheClosingBracketOutsideStrings) {
  struct Case {
    std::string text;
    std::size_t pos;
    std::size_t want;
  };
  const std::string long_run(70, 'x');  // strings across a 64-byte block edge
  const Case cases[] = {
      {"{}", 0, 2},
      {"[1,[2],{\"a\":[]}] tail", 0, 16},
      {R"({"a":"}]"})", 0, 10},
      {R"({"a":"\"}"})", 0, 11},
      {R"({"a":"\\"})", 0, 10},
      {R"({"a":"\\\"}"})", 0, 13},
      {"x[" + long_run + "\"" + long_run + "\\\"]" + long_run + "\"]", 1, 1 + 1 + 70 + 1 + 70 + 2 + 1 + 70 + 1 + 1},
      {"[\"" + std::string(63, '\\') + "\"]\"]", 0, 69},  // an odd run escapes the quote
      {"[\"" + std::string(64, '\\') + "\"]", 0, 68},  // an even run does not
      {"[[]", 0, npos},                  // never closed
      {"[\"]", 0, npos},                 // ends inside a string
      {"[\"\\", 0, npos},                // ends on an escape
      {"{\"a\":{}}" + long_run, 0, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(container_end_by_bytes(c.text, c.pos), c.want);
    EXPECT_EQ(container_end_by_blocks(c.text, c.pos), c.want);
    EXPECT_EQ(container_end_by_narrow_blocks(c.text, c.pos), c.want);
  }
}

// JSON-shaped text whose strings hold brackets, quotes and runs of backslashes of every parity.
void append_value(std::mt19937& random, int depth, std::string& out) {
  const int choice = static_cast<int>(random() % (depth > 2 ? 3 : 5));
  if (choice == 0) {
    out += std::to_string(random() % 100000);
  } else if (choice <= 2) {
    out += '"';
    const int length = static_cast<int>(random() % 40);
    for (int i = 0; i < length; ++i) {
      switch (random() % 8) {
        case 0: out += "\\\\"; break;
        case 1: out += "\\\""; break;
        case 2: out += "{["; break;
        case 3: out += "]}"; break;
        default: out += static_cast<char>('a' + random() % 26);
      }
    }
    out += '"';
  } else {
    const bool object = choice == 3;
    out += object ? '{' : '[';
    const int members = static_cast<int>(random() % 6);
    for (int i = 0; i < members; ++i) {
      if (i > 0) out += ',';
      if (object) out += "\"k\\\"" + std::to_string(i) + "\":";
      append_value(random, depth + 1, out);
    }
    out += object ? '}' : ']';
  }
}

// The block scan and the byte loop agree on whole containers and on every cut of them.
TEST(ContainerEnd, BlocksAgreeWithBytes) {
  std::mt19937 random(20261212);
  for (int round = 0; round < 60; ++round) {
    std::string text = "[";
    append_value(random, 1, text);
    text += ",";
    append_value(random, 1, text);
    text += "] ";
    ASSERT_EQ(container_end_by_bytes(text, 0), text.size() - 1);
    for (std::size_t cut = 1; cut <= text.size(); ++cut) {
      const std::string_view prefix = std::string_view(text).substr(0, cut);
      const std::size_t want = container_end_by_bytes(prefix, 0);
      ASSERT_EQ(container_end_by_blocks(prefix, 0), want) << text << " cut at " << cut;
      ASSERT_EQ(container_end_by_narrow_blocks(prefix, 0), want) << text << " cut at " << cut;
    }
  }
}

}  // namespace
}  // namespace qb::analysis::detail
