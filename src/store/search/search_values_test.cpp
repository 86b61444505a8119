/*
 * Checks the text helpers for token values with tables of inputs and exact outputs: quoting for
 * messages, comma lists and LIKE patterns.
 */
#include "store/search/search_values.hpp"

#include <gtest/gtest.h>

namespace qb::store {
namespace {

TEST(QuoteValue, ChoosesTheQuoteAndEscapes) {
  struct Case {
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      {"abc", "'abc'"},
      {"", "''"},
      {"it's", "\"it's\""},            // apostrophe and no double quote: double quotes, nothing escaped
      {"it's \"x\"", "'it\\'s \"x\"'"},  // both: apostrophes escaped
      {"a\tb\nc\rd", "'a\\tb\\nc\\rd'"},
      {"C:\\dir", "'C:\\\\dir'"},
      {"a\x01\u00e9", "'a\x01\u00e9'"},  // other control and non-ASCII characters as they are
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(quote_value(c.input), c.want);
  }
}

TEST(SplitValues, CutsAtCommasAndNeverGivesNothing) {
  struct Case {
    const char* value;
    std::vector<std::string> want;
  };
  // With commas only, no piece survives the split, so the whole value comes back as the single
  // item.
  const Case cases[] = {
      {"500,502", {"500", "502"}},
      {",500,", {"500"}},
      {"a,,b", {"a", "b"}},
      {",", {","}},
      {",,,", {",,,"}},
      {"", {""}},
      {"a, b", {"a", " b"}},  // no trimming
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // split_values reads only the value; the key and operator here are fillers.
    EXPECT_EQ(split_values(SearchToken{"k", ":", c.value}), c.want);
  }
}

TEST(GlobToLike, OnlyTheStarIsAWildcard) {
  struct Case {
    const char* glob;
    const char* want;
  };
  const Case cases[] = {
      {"a_b*", "a\\_b%"}, {"100%", "100\\%"}, {"C:\\dir*", "C:\\\\dir%"}, {"what?", "what?"}, {"**", "%%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.glob);
    EXPECT_EQ(glob_to_like(c.glob), c.want);
  }
  // Of the two closing percent signs, one is the translated star and the other the wrapper's.
  EXPECT_EQ(contains_pattern("50%_off*"), "%50\\%\\_off%%");
  // The explicit length keeps the NUL inside the view; built from the bare literal, it would end
  // after "a".
  EXPECT_EQ(glob_to_like(std::string_view("a\0b*", 4)), "a b%");
}

}  // namespace
}  // namespace qb::store
