#include "analysis/otel/sql_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "analysis/attrs.hpp"
#include "analysis/patterns.hpp"

namespace qb::analysis::otel {
namespace {

TEST(CollapseSpace, JoinsWhiteSpaceRunsAndTrims) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n ", ""},
      {"SELECT  1", "SELECT 1"},
      {"\n  SELECT *\n\tFROM t  \n", "SELECT * FROM t"},
      {"a\u00a0\u3000b", "a b"},  // Unicode white space too
      {"\u2003x\u2003", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(collapse_space(c.text), c.want);
  }
}

// ASCII text skips the pattern: every byte must still count as space exactly when the pattern
// says so, alone, inside a word and in runs with a non-ASCII space.
TEST(CollapseSpace, AsciiBytesAgreeWithThePattern) {
  for (int b = 1; b < 0x80; ++b) {
    const std::string c(1, static_cast<char>(b));
    for (const std::string& text : {"a" + c + "b", c + "x" + c + c + "y" + c, "a" + c + "\u00a0" + c + "b"}) {
      SCOPED_TRACE(b);
      const std::string via_pattern(trim(patterns::space_run().replace_all(text, " ")));
      EXPECT_EQ(collapse_space(text), via_pattern);
    }
  }
}

TEST(SqlFingerprint, FoldsPlaceholderInListsOnly) {
  struct Case {
    const char* statement;
    const char* want;
  };
  const Case cases[] = {
      {"SELECT *  FROM users\n WHERE id IN (%s, %s,%s)", "SELECT * FROM users WHERE id IN (...)"},
      {"select count(*) from orders where id in ($1, $2)", "select count(*) from orders where id IN (...)"},
      {"SELECT 1 FROM t WHERE a IN (?) AND b IN (?, ?)", "SELECT 1 FROM t WHERE a IN (...) AND b IN (...)"},
      {"DELETE FROM t WHERE id IN ($1,   $22)", "DELETE FROM t WHERE id IN (...)"},  // collapsed first
      {"SELECT 1 FROM t WHERE id IN (1, 2)", "SELECT 1 FROM t WHERE id IN (1, 2)"},
      {"SELECT 1 FROM t WHERE id IN(%s, %s)", "SELECT 1 FROM t WHERE id IN(%s, %s)"},
      {"SELECT 1 FROM t WHERE id IN (%s , %s)", "SELECT 1 FROM t WHERE id IN (%s , %s)"},
      {"SELECT 1 FROM t WHERE id IN (%s, 5)", "SELECT 1 FROM t WHERE id IN (%s, 5)"},
      {"SELECT 1 FROM t WHERE joinIN (%s)", "SELECT 1 FROM t WHERE joinIN (%s)"},  // IN must be a word
      {"   ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(sql_fingerprint(c.statement), c.want);
  }
}

TEST(SqlFingerprint, FoldsInListsOfTensOfThousandsOfPlaceholders) {
  // ORMs send lists this long; a fingerprint that kept them would split one query into as many
  // groups as there are list lengths.
  for (const char* placeholder : {"%s", "?", "$12"}) {
    SCOPED_TRACE(placeholder);
    std::string statement = "SELECT * FROM t WHERE id IN (";
    for (int i = 0; i < 50000; ++i) {
      if (i > 0) statement += ", ";
      statement += placeholder;
    }
    EXPECT_EQ(sql_fingerprint(statement + ")"), "SELECT * FROM t WHERE id IN (...)");
    EXPECT_EQ(sql_fingerprint(statement + ", 7)"), collapse_space(statement + ", 7)"));  // one literal: kept
  }
}

TEST(SqlSpanName, IsVerbAndFirstTable) {
  struct Case {
    const char* collapsed;
    const char* want;
  };
  const Case cases[] = {
      {"SELECT * FROM users WHERE id IN (%s, %s,%s)", "SELECT users"},
      {"select count(*) from orders where id in ($1, $2)", "SELECT COUNT orders"},
      {"  SELECT COUNT(id) FROM t", "SELECT COUNT t"},
      {"SELECT count (*) FROM t", "SELECT t"},  // only COUNT( counts
      {"insert into audit.events (a) values (%s)", "INSERT audit.events"},
      {"UPDATE `accounts` SET x = 1", "UPDATE accounts"},
      {"SELECT * FROM [dbo].[orders]", "SELECT dbo"},
      {R"(SELECT * FROM "public"."users")", "SELECT public"},  // the name stops at the quote
      {"SELECT a FROM t1 JOIN t2 ON t1.id = t2.id", "SELECT t1"},
      {"WITH x AS (SELECT 1) SELECT * FROM x", "WITH x"},
      {"BEGIN", "BEGIN"},
      {"", "SQL"},
      {"straße from café", "STRASSE café"},  // full Unicode upper-casing, Unicode word characters
      {"SELECT 1 FROMAGE t", "SELECT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.collapsed);
    EXPECT_EQ(sql_span_name(c.collapsed), c.want);
  }
}

}  // namespace
}  // namespace qb::analysis::otel
