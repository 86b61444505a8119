/*
 * Runs the value parsers of the search language over tables of accepted and refused texts, through
 * one helper that works for any ValueParser. The refused rows matter as much as the others: each
 * marks a limit of the grammar, and a parser must answer it with none. The list parser is tested
 * last, on top of two of the single-value parsers.
 */
#include "store/search/search_numbers.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace qb::store {
namespace {

// A want of nullopt means that the parser must refuse the text.
struct Case {
  const char* text;
  std::optional<double> want;
};

// Compares the optionals exactly, without a tolerance, so each expected value must be the very
// double the parser computes.
void check(ValueParser parser, std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parser(c.text), c.want);
  }
}

TEST(ParseNumber, ReadsDecimalNotationOnly) {
  // "5." and ".5" pass because digits on one side of the point are enough. "1e999" has a valid
  // form but reads as infinity, so it is refused only after the conversion.
  check(parse_number, {
                          {"500", 500},
                          {"-2.5", -2.5},
                          {".5", 0.5},
                          {"5.", 5},
                          {"+7", 7},
                          {"1e3", 1000},
                          {"2E-1", 0.2},
                          {" 502", 502},          // an item of a quoted list "500, 502"
                          {"\u00A0502\t", 502},   // Unicode white space trimmed
                          {"5xx", std::nullopt},
                          {"", std::nullopt},
                          {".", std::nullopt},
                          {"e5", std::nullopt},
                          {"1e", std::nullopt},
                          {"0x10", std::nullopt},
                          {"inf", std::nullopt},
                          {"nan", std::nullopt},
                          {"1e999", std::nullopt},  // beyond a double
                          {"5 0", std::nullopt},
                      });
}

TEST(ParseDuration, ReadsUnitsAsMicroseconds) {
  // Stricter than plain numbers: a sign, a space, a bare point or an uppercase unit is refused.
  // "1e3" fails because the digits end at 1 and "e3" is then no known unit.
  check(parse_duration, {
                            {"200ms", 200000},
                            {"200", 200000},  // a bare number is milliseconds
                            {"1.5s", 1500000},
                            {"10us", 10},
                            {"10\u00B5s", 10},
                            {"0.5ms", 500},
                            {"2m", std::nullopt},
                            {"1 s", std::nullopt},
                            {" 1s", std::nullopt},
                            {".5s", std::nullopt},
                            {"5.s", std::nullopt},
                            {"1e3", std::nullopt},
                            {"5S", std::nullopt},
                            {"-5ms", std::nullopt},
                            {"", std::nullopt},
                        });
}

TEST(ParseLevel, ReadsTheFiveLevelsInAnyCase) {
  // Case is folded but nothing is trimmed, and short forms such as "warn" are not accepted.
  check(parse_level, {
                         {"debug", 10},
                         {"Info", 20},
                         {"WARNING", 30},
                         {"error", 40},
                         {"Critical", 50},
                         {"warn", std::nullopt},
                         {"fatal", std::nullopt},
                         {" error", std::nullopt},
                         {"", std::nullopt},
                     });
}

TEST(ParseNumberList, FailsWholeAtTheFirstBadItem) {
  EXPECT_EQ(parse_number_list({"500", " 502"}, parse_number), (std::vector<double>{500, 502}));
  // The readable 502 after "abc" does not help: one bad item discards the whole list.
  EXPECT_EQ(parse_number_list({"500", "abc", "502"}, parse_number), std::nullopt);
  EXPECT_EQ(parse_number_list({"info", "error"}, parse_level), (std::vector<double>{20, 40}));
}

}  // namespace
}  // namespace qb::store
