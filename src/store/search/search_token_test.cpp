/*
 * Checks tokenize by comparing its whole result with an expected token list, so a missing, extra
 * or misplaced token fails as well as a wrong field. The filter and text helpers build the
 * expected tokens, and PrintTo makes a failed comparison readable.
 */
#include "store/search/search_token.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb::store {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in SearchToken's own
// namespace, outside the unnamed one. The brackets make empty values and outer spaces visible.
void PrintTo(const SearchToken& token, std::ostream* os) {
  *os << "{" << (token.key ? *token.key : "(text)") << " " << token.op << " [" << token.value << "]}";
}

namespace {

SearchToken filter(std::string key, std::string op, std::string value) {
  return SearchToken{std::move(key), std::move(op), std::move(value)};
}
// Equality compares op too, so free text must carry the ":" that tokenize gives it.
SearchToken text(std::string value) { return SearchToken{std::nullopt, ":", std::move(value)}; }

TEST(Tokenize, SplitsEachShapeOfSearchText) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<SearchToken> want;
  };
  // In "a>= x" the operator ">=" is followed by a space and finds no value, so ">" is tried and
  // takes "=". "a!= x" has no shorter operator to fall back on and becomes free text. In k:"""x""
  // the first two quotes close as an empty value, "x" is the next token, and the last quote, never
  // closed, is stripped to an empty text.
  const Case cases[] = {
      {"empty text", "", {}},
      {"white space only", " \t\n\u3000 ", {}},
      {"quoted phrase then filter", "\"connection reset\" status>=500",
       {text("connection reset"), filter("status", ">=", "500")}},
      {"quoted value loses its quotes", "route:\"/api/*\"", {filter("route", ":", "/api/*")}},
      {"two quotes give an empty value", "route:\"\"", {filter("route", ":", "")}},
      {"two quotes alone give empty free text", "\"\"", {text("")}},
      {"filter then free word", "a:b c", {filter("a", ":", "b"), text("c")}},
      {"dotted key with underscore", "x.y_z>=1.5", {filter("x.y_z", ">=", "1.5")}},
      {"key must start with a letter", "1a:b", {text("1a:b")}},
      {"upper-case key is free text", "Status:500", {text("Status:500")}},
      {"operator without value is free text", "status:", {text("status:")}},
      {"no such operator", "a=b", {text("a=b")}},
      {"space after the operator", "route: /api", {text("route:"), text("/api")}},
      {"quoted value holds spaces", "since:\"2026-10-07 13:30\"", {filter("since", ":", "2026-10-07 13:30")}},
      {"quoted value holds a line break", "k:\"a\nb\"", {filter("k", ":", "a\nb")}},
      {"text after a closing quote is a new token", "k:\"v\"c", {filter("k", ":", "v"), text("c")}},
      {"value keeps later operator characters", "ab:c:d", {filter("ab", ":", "c:d")}},
      {"colon wins before a later >", "route:>5", {filter("route", ":", ">5")}},
      {"unclosed quote quotes nothing", "k:\"abc", {filter("k", ":", "abc")}},
      {"inner quotes stay", "k:a\"b\"c", {filter("k", ":", "a\"b\"c")}},
      {"trailing quotes of an unquoted value go", "k:x\"\"", {filter("k", ":", "x")}},
      {"two quotes close at once, the rest is new tokens", "k:\"\"\"x\"\"",
       {filter("k", ":", ""), text("x"), text("")}},
      {">= without value falls back to > with value =", "a>= x", {filter("a", ">", "="), text("x")}},
      {"!= without value is free text", "a!= x", {text("a!="), text("x")}},
      {"three quotes", "\"\"\"", {text(""), text("")}},
      {"no-break space separates tokens", "kind:http\u00A0status:500",
       {filter("kind", ":", "http"), filter("status", ":", "500")}},
      {"invalid UTF-8 becomes U+FFFD", "kind:a\xff", {filter("kind", ":", "a\uFFFD")}},
      {"control characters are token characters", "a\x01b", {text("a\x01b")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tokenize(c.input), c.want);
  }
}

}  // namespace
}  // namespace qb::store
