/*
 * Pins the query string parsing and the parameter readers that work on its result. The QueryMap
 * tests call read_query and percent_decode, while the Params tests build their maps directly, so a
 * parsing failure does not show up as a reader failure.
 */
#include "console/params.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "console/query_map.hpp"

namespace qb::console {
namespace {

// Builds a map with a single entry, already decoded, as the readers receive it.
QueryMap with(std::string_view name, std::string_view value) { return QueryMap{{std::string(name), std::string(value)}}; }

TEST(QueryMap, ReadsPairsDecodedWithTheLastOccurrenceWinning) {
  struct Case {
    const char* query;
    QueryMap expected;
  };
  // The U+FFFD row splits its literal because the A would otherwise be read as part of the hex
  // escape before it. The NUL row builds its text by count, since a C string would end at the zero
  // byte and compare as empty.
  const Case cases[] = {
      {"", {}},
      {"limit=5&limit=7", {{"limit", "7"}}},
      {"q", {{"q", ""}}},
      {"q=a+b%21", {{"q", "a b!"}}},
      {"q=a=b&&x=%2", {{"q", "a=b"}, {"x", "%2"}}},   // split at the first "="; a short escape stays
      {"%71=%C3%A9t%C3%A9", {{"q", "\xC3\xA9t\xC3\xA9"}}},  // names are decoded too
      {"q=%FF%41", {{"q", "\xEF\xBF\xBD" "A"}}},     // a byte that is not UTF-8 becomes U+FFFD
      {"Q=1&q=2", {{"Q", "1"}, {"q", "2"}}},         // names keep their case
      {"q=%00", {{"q", std::string(1, '\0')}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(read_query(c.query), c.expected);
  }
}

TEST(QueryMap, PathSegmentsKeepPlusSigns) {
  // "%2F" decodes while "%zz" stays, because z is no hex digit.
  EXPECT_EQ(percent_decode("a+b%2Fc%zz", false), "a+b/c%zz");
  EXPECT_EQ(percent_decode("a+b", true), "a b");
}

TEST(Params, LimitIsClampedAndFallsBackTo100) {
  struct Case {
    std::optional<const char*> text;
    std::int64_t limit;
  };
  // The absent row passes no entry at all, unlike the empty one. The smallest 64-bit value must
  // give 1, which shows that it was parsed and clamped; a failed parse would give 100.
  const Case cases[] = {
      {std::nullopt, 100}, {"", 100},  {"abc", 100}, {"1.5", 100}, {" 7", 100}, {"99999999999999999999", 100},
      {"+", 100},          {"0", 1},   {"-5", 1},    {"+7", 7},    {"501", 500}, {"500", 500},
      {"-9223372036854775808", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("(absent)"));
    EXPECT_EQ(param_limit(c.text ? with("limit", *c.text) : QueryMap{}), c.limit);
  }
}

TEST(Params, BeforeIsDigitsThatFit) {
  struct Case {
    std::optional<const char*> text;
    std::optional<std::int64_t> before;
  };
  // The last two rows sit on either side of the signed 64-bit maximum.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"123", 123},
      {"007", 7},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {"12a", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"9223372036854775807", INT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("(absent)"));
    EXPECT_EQ(param_before(c.text ? with("before", *c.text) : QueryMap{}), c.before);
  }
}

TEST(Params, SystemIsFoldedIntoTheSearchText) {
  struct Case {
    QueryMap query;
    const char* search;
  };
  // A system made only of quotes is not empty, so its prefix stays with nothing between the
  // quotes; an empty system adds no prefix.
  const Case cases[] = {
      {{{"q", "slow"}, {"system", "redis"}}, "system:\"redis\" slow"},
      {{{"system", "redis"}}, "system:\"redis\" "},
      {{{"q", "slow"}, {"system", ""}}, "slow"},
      {{{"q", "slow"}}, "slow"},
      {{{"system", "my\"sql\""}}, "system:\"mysql\" "},
      {{{"system", "\"\""}}, "system:\"\" "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.search);
    EXPECT_EQ(query_with_system(c.query), c.search);
  }
}

TEST(Params, TextsAreEmptyWhenAbsent) {
  EXPECT_EQ(param_search(QueryMap{}), "");
  EXPECT_EQ(param_search(with("q", "route:/a")), "route:/a");
  EXPECT_EQ(param_service(QueryMap{}), "");
  EXPECT_EQ(param_service(with("service", "shop")), "shop");
}

TEST(Params, TraceIdsAre26DigitsOrUpperCaseLetters) {
  struct Case {
    std::string text;
    bool id;
  };
  // Lengths 25 and 27 bracket the accepted 26, and the row ending in a hyphen has the right length
  // but a wrong character.
  const Case cases[] = {
      {"01HZX3K9Q7M2N4P5R6S8T0V1W2", true},
      {"ILOU0000000000000000000000", true},
      {"01HZX3K9Q7M2N4P5R6S8T0V1W", false},
      {"01HZX3K9Q7M2N4P5R6S8T0V1W23", false},
      {"01hzx3k9q7m2n4p5r6s8t0v1w2", false},
      {"01HZX3K9Q7M2N4P5R6S8T0V1W-", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_trace_id(c.text), c.id);
  }
}

}  // namespace
}  // namespace qb::console
