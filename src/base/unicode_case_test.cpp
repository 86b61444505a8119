/*
 * Puts each text through both to_upper and to_lower and compares whole strings, so a mapping that
 * changes the text's length is checked along with its neighbours.
 */
#include "base/unicode_case.hpp"

#include <gtest/gtest.h>

namespace qb::base {
namespace {

TEST(UnicodeCase, FullMappings) {
  struct Case {
    const char* name;
    std::string text;
    std::string upper;
    std::string lower;
  };
  // In the final sigma row, the sigma that ends the first word lowers to U+03C2, while the one
  // alone after the space has no letter before it and gives U+03C3.
  const Case cases[] = {
      {"ascii", "Select x", "SELECT X", "select x"},
      {"sharp s grows", "stra\u00dfe", "STRASSE", "stra\u00dfe"},
      {"ligature", "\ufb01nd", "FIND", "\ufb01nd"},
      {"dotted capital I lowers to two characters", "\u0130D", "\u0130D", "i\u0307d"},
      {"final sigma", "\u039f\u0394\u039f\u03a3 \u03a3", "\u039f\u0394\u039f\u03a3 \u03a3",
       "\u03bf\u03b4\u03bf\u03c2 \u03c3"},
      {"greek and cyrillic", "\u03b1\u0436", "\u0391\u0416", "\u03b1\u0436"},
      {"ill-formed bytes are kept", "a\xff\u00e9", "A\xff\u00c9", "a\xff\u00e9"},
      {"empty", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_upper(c.text), c.upper);
    EXPECT_EQ(to_lower(c.text), c.lower);
  }
}

}  // namespace
}  // namespace qb::base
