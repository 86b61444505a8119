#include "analysis/otel/py_literal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "json/writer.hpp"

namespace qb::analysis::otel {
namespace {

// The literal read, as compact JSON (numbers keep their kind: 7 vs 7.0), or "FAIL".
std::string read(std::string_view item) {
  const auto value = parse_py_literal(item);
  return value ? json::to_compact(*value) : std::string("FAIL");
}

TEST(ParsePyLiteral, ReadsEachKindOfScalar) {
  struct Case {
    const char* item;
    const char* want;
  };
  const Case cases[] = {
      {"None", "null"},
      {"True", "true"},
      {"False", "false"},
      {"  None  ", "null"},  // items are trimmed first
      {"none", "FAIL"},       // Python's words are case-sensitive
      {"true", "FAIL"},
      {"42", "42"},
      {"+42", "42"},
      {"-7", "-7"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "9.223372036854776e18"},  // beyond 64 bits: read as a float
      {"2.5", "2.5"},
      {"-0.5", "-0.5"},
      {"1e3", "1000.0"},
      {"1.5E-7", "1.5e-7"},
      {"5.", "5.0"},
      {".5", "0.5"},
      {"inf", "null"},  // not finite: JSON cannot hold it
      {"-Infinity", "null"},
      {"NaN", "null"},
      {"1e400", "null"},  // overflows to infinity
      {"1e", "FAIL"},
      {".", "FAIL"},
      {"1.2.3", "FAIL"},
      {"0x1f", "FAIL"},
      {"1_000", "FAIL"},
      {"'ada'", R"("ada")"},
      {R"("ada")", R"("ada")"},
      {"''", R"("")"},
      {R"('it\'s')", R"("it's")"},
      {R"("say \"hi\"")", R"("say \"hi\"")"},
      {R"('C:\\temp')", R"("C:\\temp")"},  // a pair of backslashes is one
      {R"('tab\t')", R"("tab\\t")"},       // no other escape is read
      {"'mixed\"", "FAIL"},
      {"'", "FAIL"},
      {"b'bytes'", "FAIL"},
      {"datetime.date(2024, 1, 2)", "FAIL"},
      {"(1, 2)", "FAIL"},
      {"", "FAIL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(read(c.item), c.want);
  }
}

TEST(ParsePyLiteral, KeepsNumberKindsOfTheJsonReader) {
  // Non-negative integers are unsigned and negative ones signed, as a parsed document holds them,
  // so that parameters compare equal with values read from text.
  EXPECT_NE(parse_py_literal("3")->as_unsigned(), nullptr);
  EXPECT_NE(parse_py_literal("-3")->as_signed(), nullptr);
  EXPECT_NE(parse_py_literal("3.0")->as_double(), nullptr);
}

TEST(SplitLiteralItems, SplitsAtCommasOutsideQuotes) {
  using Items = std::vector<std::string>;
  struct Case {
    const char* inner;
    Items want;
  };
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {"1", {"1"}},
      {"1,", {"1"}},  // the trailing comma of a one-element tuple
      {" 'a' , 2 ,None ", {"'a'", "2", "None"}},
      {"'a, b', 2", {"'a, b'", "2"}},
      {R"("x,'y", 'z')", {R"("x,'y")", "'z'"}},
      {R"('it\'s, here', 1)", {R"('it\'s, here')", "1"}},
      {R"('ends in \\', 1)", {R"('ends in \\')", "1"}},  // an escaped backslash does not escape the quote
      {",1", {"", "1"}},                                  // empty items before the last stay
      {"1,,2", {"1", "", "2"}},
      {"(1, 2), 3", {"(1", "2)", "3"}},  // brackets are not tracked
      {"'unclosed, 1", {"'unclosed, 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inner);
    EXPECT_EQ(split_literal_items(c.inner), c.want);
  }
}

}  // namespace
}  // namespace qb::analysis::otel
