/*
 * Checks query_rules through its public result: the tests build spans as JSON text, wrap them in a
 * trace and compare the issues that come back. sql() assembles a span from attribute fragments,
 * and run() makes the trace and calls the rule. Grouping, culprit, hint and issue order are all
 * read from that output, so the expectations depend on exact wording and on the order in which
 * spans are passed in. Expected fingerprints are written as readable text and put through fp()
 * before comparing. The tests share constants but no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "analysis/rules.hpp"
#include "analysis/detail/test_support.hpp"

namespace qb::analysis {
namespace {

using test::fp;
using test::span;
using test::trace_of;

constexpr std::string_view kByAuthor = "SELECT * FROM book WHERE author_id = %s";
// The backslashes are part of this raw string because sql() splices it into a JSON string, where a
// bare quote would end the value. After parsing, the rule sees kByIdText, so expected fingerprints
// use that one.
constexpr std::string_view kById = R"(SELECT * FROM \"book\" WHERE \"book\".\"id\" = %s)";
constexpr std::string_view kByIdText = R"(SELECT * FROM "book" WHERE "book"."id" = %s)";
constexpr std::string_view kGenericHint =
    "Load the related rows with the parent rows (a join, or one batched query) instead of one query per row.";
constexpr std::string_view kGraphql =
    " In GraphQL, a resolver runs once per object: batch these lookups with a DataLoader (strawberry.dataloader), "
    "or prefetch in the parent resolver.";
constexpr std::string_view kSlowHint = "Check the query plan (`EXPLAIN`) and add an index or narrow the query.";

// An SQL span of `fingerprint` with more attributes (a JSON object body without braces).
std::string sql(std::string_view id, std::string_view fingerprint, std::string_view more = "",
                std::int64_t duration = 1000) {
  // Both arguments go in unescaped: a fingerprint must already be valid inside a JSON string, and
  // `more` must be whole members without a leading comma. Durations are microseconds. The default
  // 1000 is 1 ms, far under the default slow limit of 100 ms, so tests about other issues get no
  // slow-sql issue by accident.
  std::string attrs = R"({"db.fingerprint":")" + std::string(fingerprint) + "\"";
  if (!more.empty()) attrs += "," + std::string(more);
  return span(id, "sql", "SELECT book", duration, attrs + "}");
}

// Default thresholds apply unless a test passes its own; the tests below rely on three queries for
// an N+1 and 100 ms for a slow query. `trace_attrs` is a complete JSON object with braces, unlike
// the fragments that sql() takes.
std::vector<protocol::Issue> run(std::vector<std::string> spans, std::string_view trace_attrs = "{}",
                                 protocol::Thresholds t = {}) {
  return query_rules(trace_of({.spans = std::move(spans), .attrs = trace_attrs}), t);
}

// Fingerprints hold this origin as `app/views.py in list`, without the `:12`, so an issue keeps
// its identity when edits move the line. The culprit shown to the user keeps the number.
constexpr std::string_view kOrigin = R"("code.origin":"app/views.py:12 in list")";
// Both sides must be non-empty, or the stray comma makes the JSON invalid.
std::string with(std::string_view a, std::string_view b) { return std::string(a) + "," + std::string(b); }

// Three queries with three different hashes just reach the default limit. Each lasts 1 ms, so the
// N+1 is the only issue.
TEST(QueryRules, NPlusOneOverDifferentParameters) {
  auto issues = run({sql("s1", kByAuthor, with(kOrigin, R"("db.params_hash":"a")")),
                     sql("s2", kByAuthor, with(kOrigin, R"("db.params_hash":"b")")),
                     sql("s3", kByAuthor, with(kOrigin, R"("db.params_hash":"c")"))});
  ASSERT_EQ(issues.size(), 1u);
  const protocol::Issue& i = issues[0];
  EXPECT_EQ(i.kind, "n+1");
  // The text joins version, kind, statement fingerprint and culprit with `|`. Changing a part or
  // their order would give already known issues a new identity.
  EXPECT_EQ(i.fingerprint, fp("1|n+1|SELECT * FROM book WHERE author_id = %s|app/views.py in list"));
  EXPECT_EQ(i.fingerprint_version, 1);
  EXPECT_EQ(i.title, "N+1: 3 similar queries \u00b7 SELECT book");
  EXPECT_EQ(i.culprit, "app/views.py:12 in list");
  EXPECT_EQ(i.hint, kGenericHint);
  EXPECT_EQ(i.count, 3);
  // The extra parentheses keep the comma-separated list from being split into several macro
  // arguments; one-element lists in later tests need none.
  EXPECT_EQ(i.span_ids, (std::vector<std::string>{"s1", "s2", "s3"}));

  // One query fewer than the limit: nothing.
  EXPECT_TRUE(run({sql("s1", kByAuthor, with(kOrigin, R"("db.params_hash":"a")")),
                   sql("s2", kByAuthor, with(kOrigin, R"("db.params_hash":"b")"))})
                  .empty());
  // No culprit: nothing.
  EXPECT_TRUE(run({sql("s1", kByAuthor, R"("db.params_hash":"a")"), sql("s2", kByAuthor, R"("db.params_hash":"b")"),
                   sql("s3", kByAuthor, R"("db.params_hash":"c")")})
                  .empty());
}

// Each case in the table has at least three spans but fewer than three different hashes, so it
// falls short of the N+1 above and is reported as duplicates. Only spans whose hash occurs more
// than once are listed: for a, a, b that is s0 and s1, and the title says 2 identical, not 3.
TEST(QueryRules, DuplicatesCountEveryRepeatedHash) {
  struct Case {
    const char* name;
    std::vector<std::string> hashes;
    std::vector<std::string> want_ids;
  };
  const Case cases[] = {
      {"one repeated hash", {"a", "a", "b"}, {"s0", "s1"}},
      {"two repeated hashes", {"a", "a", "b", "b"}, {"s0", "s1", "s2", "s3"}},
      {"false and empty hashes count as hashed", {"false", "false", "x"}, {"s0", "s1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> spans;
    for (std::size_t i = 0; i < c.hashes.size(); ++i) {
      // The word false becomes a bare JSON boolean, while other hashes get quotes. A false hash
      // still counts as a value, unlike the null hash below, so two of them make a duplicate pair.
      std::string hash = c.hashes[i] == "false" ? "false" : "\"" + c.hashes[i] + "\"";
      spans.push_back(sql("s" + std::to_string(i), kByAuthor, with(kOrigin, "\"db.params_hash\":" + hash)));
    }
    auto issues = run(spans);
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].kind, "duplicates");
    // The number covers the repeated spans of all hashes together: a, a, b, b gives one issue with
    // 4 identical, not two issues with 2.
    EXPECT_EQ(issues[0].title, "Duplicate queries: " + std::to_string(c.want_ids.size()) + " identical \u00b7 SELECT book");
    EXPECT_EQ(issues[0].hint, "Run the query once and reuse the result, or cache it for the request.");
    EXPECT_EQ(issues[0].fingerprint, fp("1|duplicates|SELECT * FROM book WHERE author_id = %s|app/views.py in list"));
    EXPECT_EQ(issues[0].span_ids, c.want_ids);
  }
  // A null hash on one span: not all hashed, no duplicates.
  EXPECT_TRUE(run({sql("s1", kByAuthor, with(kOrigin, R"("db.params_hash":"a")")),
                   sql("s2", kByAuthor, with(kOrigin, R"("db.params_hash":"a")")),
                   sql("s3", kByAuthor, with(kOrigin, R"("db.params_hash":null)"))})
                  .empty());
}

// A SELECT by id, repeated from one origin, counts as an N+1 even though no span has a parameter
// hash. The shared origin is the evidence of a loop, so moving just one of the three spans to
// another origin leaves no issue.
TEST(QueryRules, IdLookupFromOneOriginNeedsNoHashes) {
  auto issues = run({sql("s1", kById, kOrigin), sql("s2", kById, kOrigin), sql("s3", kById, kOrigin)});
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].kind, "n+1");
  EXPECT_EQ(issues[0].fingerprint, fp("1|n+1|" + std::string(kByIdText) + "|app/views.py in list"));
  // Two origins: the lookups are not one loop.
  EXPECT_TRUE(run({sql("s1", kById, kOrigin), sql("s2", kById, kOrigin),
                   sql("s3", kById, R"("code.origin":"app/other.py:3 in f")")})
                  .empty());
}

TEST(QueryRules, HintFollowsClientAndLookup) {
  struct Case {
    const char* name;
    std::string_view fingerprint;
    std::string_view client;  // JSON value
    std::string_view trace_attrs;
    std::string want_hint;
  };
  // The client match is case-sensitive, so `SQLAlchemy` falls back to the generic hint. The
  // GraphQL suffix depends on the attribute being present, not on its value, so null is enough to
  // add it.
  const Case cases[] = {
      {"sqlalchemy by id", kById, R"("sqlalchemy")", "{}",
       "Load the related object in the same query: add `joinedload()` for this relationship to the select() that "
       "produced these rows (or `selectinload()` for one extra query)."},
      {"client compared exactly", kById, R"("SQLAlchemy")", "{}", std::string(kGenericHint)},
      {"django without id lookup", kByAuthor, R"("django")", "{}",
       "Load the related rows in one extra query: add `prefetch_related()` for this reverse or many-to-many relation "
       "to the queryset that produced these rows."},
      {"graphql operation null still adds the suffix", kByAuthor, "null", R"({"graphql.operation":null})",
       std::string(kGenericHint) + std::string(kGraphql)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> spans;
    // The loop index becomes the hash, giving 0, 1 and 2. Three different values let the
    // statements that are not id lookups reach the N+1 limit too.
    for (int i = 0; i < 3; ++i) {
      spans.push_back(sql("s" + std::to_string(i), c.fingerprint,
                          with(kOrigin, "\"db.client\":" + std::string(c.client) + ",\"db.params_hash\":\"" +
                                            std::to_string(i) + "\"")));
    }
    auto issues = run(spans, c.trace_attrs);
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].hint, c.want_hint);
  }
}

// No span has a code.origin here, so the culprit comes from the trace's code.view. When that is a
// number or absent there is no culprit, and the group yields nothing despite its three different
// hashes.
TEST(QueryRules, LibraryCodeCulpritFromTheView) {
  auto spans = [](std::string_view) {
    return std::vector<std::string>{sql("s1", kById, R"("db.params_hash":"a")"),
                                    sql("s2", kById, R"("db.params_hash":"b")"),
                                    sql("s3", kById, R"("db.params_hash":"c")")};
  };
  auto issues = run(spans(""), R"({"code.view":"shop.views.cart"})");
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].culprit, "shop.views.cart (in library code)");
  // The view name has no line number to drop, so the culprit enters the fingerprint whole, suffix
  // included.
  EXPECT_EQ(issues[0].fingerprint, fp("1|n+1|" + std::string(kByIdText) + "|shop.views.cart (in library code)"));
  EXPECT_TRUE(run(spans(""), R"({"code.view":7})").empty());
  EXPECT_TRUE(run(spans("")).empty());
}

// An empty alias and `default` fall into one group, while `replica` gets its own although
// statement and origin are the same. Each span takes 200 ms, so both groups yield a slow-sql
// issue, and neither has the three spans of an N+1.
TEST(QueryRules, GroupsByAliasAndLabelsNonDefaultAliases) {
  auto issues = run({sql("s1", kByAuthor, with(kOrigin, R"("db.alias":"replica")"), 200000),
                     sql("s2", kByAuthor, with(kOrigin, R"("db.alias":"")"), 200000),
                     sql("s3", kByAuthor, with(kOrigin, R"("db.alias":"default")"), 200000)});
  ASSERT_EQ(issues.size(), 2u);
  // A non-default alias adds a part between kind and statement; the default group's fingerprint
  // below has no such part.
  EXPECT_EQ(issues[0].fingerprint, fp("1|slow-sql|replica|SELECT * FROM book WHERE author_id = %s|app/views.py in list"));
  EXPECT_EQ(issues[0].span_ids, std::vector<std::string>{"s1"});
  EXPECT_EQ(issues[1].fingerprint, fp("1|slow-sql|SELECT * FROM book WHERE author_id = %s|app/views.py in list"));
  EXPECT_EQ(issues[1].span_ids, (std::vector<std::string>{"s2", "s3"}));
}

// Two queries sharing one hash are far from the default limit, but any count passes a limit of 0
// or -4. The N+1 takes precedence, so the group gets one issue, not a second one for its
// duplicates.
TEST(QueryRules, NonPositiveLimitMakesEverySelectAnNPlusOne) {
  for (std::int64_t n : {0, -4}) {
    SCOPED_TRACE(n);
    auto issues = run({sql("s1", kByAuthor, with(kOrigin, R"("db.params_hash":"a")")),
                       sql("s2", kByAuthor, with(kOrigin, R"("db.params_hash":"a")"))},
                      "{}", {.n_plus_one = n});
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].kind, "n+1");  // never duplicates
  }
}

// Three identical UPDATEs from one origin yield neither an N+1 nor duplicates. The slow check
// still covers them: 150000 is 150 ms and passes the limit, while the two spans of 10 microseconds
// do not.
TEST(QueryRules, WritesAreNeverNPlusOneButCanBeSlow) {
  constexpr std::string_view kUpdate = "UPDATE book SET title = %s";
  auto issues = run({sql("s1", kUpdate, with(kOrigin, R"("db.params_hash":"a")"), 150000),
                     sql("s2", kUpdate, with(kOrigin, R"("db.params_hash":"a")"), 10),
                     sql("s3", kUpdate, with(kOrigin, R"("db.params_hash":"a")"), 10)});
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].kind, "slow-sql");
  // Counts the slow spans, not all three in the group.
  EXPECT_EQ(issues[0].count, 1);
}

TEST(QueryRules, SlowQueryThresholdTitleAndHint) {
  struct Case {
    const char* name;
    std::int64_t duration;
    std::string_view more;  // statement and params
    protocol::Thresholds thresholds;
    std::string want_title;  // empty: no issue
    std::string_view want_hint_tail;
  };
  // Starts with a space because it is appended directly to kSlowHint.
  const std::string kWildcard =
      " Its LIKE pattern starts with %: no index on the column helps, so the database reads every row. Match the "
      "start instead (startswith), or index the column for searching: a trigram index (PostgreSQL's pg_trgm) or "
      "full-text search.";
  // Rounding affects only the title, since the limit is compared in microseconds: 99999 is not
  // slow although it rounds to 100 ms. INT64_MAX ms times 1000 would wrap to -1000, which every
  // span passes; saturated to INT64_MAX it stays above the span's 1000000000000. The wildcard
  // advice needs both a LIKE or ILIKE and a pattern that starts with %, from a parameter or a
  // literal. The literal case uses the raw string delimiter `x` because its text contains a
  // closing parenthesis followed by a quote.
  const Case cases[] = {
      {"exactly the limit is slow", 100000, "", {}, "Slow query: 100 ms \u00b7 SELECT book", ""},
      {"one microsecond under is not", 99999, "", {}, "", ""},
      {"half rounds to even (down)", 100500, "", {}, "Slow query: 100 ms \u00b7 SELECT book", ""},
      {"half rounds to even (up)", 101500, "", {}, "Slow query: 102 ms \u00b7 SELECT book", ""},
      {"above half rounds up", 100501, "", {}, "Slow query: 101 ms \u00b7 SELECT book", ""},
      {"negative limit: every span", 0, "", {.slow_sql_ms = -1}, "Slow query: 0 ms \u00b7 SELECT book", ""},
      // The product of an absurd limit saturates instead of wrapping negative.
      {"absurd limit flags nothing", 1000000000000, "", {.slow_sql_ms = INT64_MAX}, "", ""},
      {"parameter starting with %", 200000, R"("db.statement":"SELECT * FROM t WHERE a LIKE %s","db.params":[3,"%ab"])",
       {}, "Slow query: 200 ms \u00b7 SELECT book", kWildcard},
      {"parameter ending with % only", 200000,
       R"("db.statement":"SELECT * FROM t WHERE a LIKE %s","db.params":["ab%"])", {},
       "Slow query: 200 ms \u00b7 SELECT book", ""},
      {"literal under lower()", 200000, R"x("db.statement":"SELECT * FROM t WHERE a ILIKE LOWER('%ab')")x", {},
       "Slow query: 200 ms \u00b7 SELECT book", kWildcard},
      {"wildcard parameter without LIKE", 200000, R"("db.statement":"SELECT 1","db.params":["%ab"])", {},
       "Slow query: 200 ms \u00b7 SELECT book", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string more = std::string(kOrigin);
    if (!c.more.empty()) more += "," + std::string(c.more);
    auto issues = run({sql("s1", "SELECT 1", more, c.duration)}, "{}", c.thresholds);
    // Leaves before the checks below, which index issues[0].
    if (c.want_title.empty()) {
      EXPECT_TRUE(issues.empty());
      continue;
    }
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].kind, "slow-sql");
    EXPECT_EQ(issues[0].title, c.want_title);
    // Full equality with an empty tail also proves that the wildcard advice was not added.
    EXPECT_EQ(issues[0].hint, std::string(kSlowHint) + std::string(c.want_hint_tail));
    EXPECT_EQ(issues[0].culprit, "app/views.py:12 in list");
    EXPECT_EQ(issues[0].fingerprint, fp("1|slow-sql|SELECT 1|app/views.py in list"));
  }
}

TEST(QueryRules, SlowCulpritFromSlowSpansFingerprintFromGroup) {
  // The group's culprit is the most common origin (a); the slow span alone comes from b. The title
  // names the group's first span even though it was not slow.
  auto issues = run({span("s1", "sql", "first", 10, R"({"db.fingerprint":"SELECT 1","code.origin":"a.py:1 in f"})"),
                     span("s2", "sql", "second", 10, R"({"db.fingerprint":"SELECT 1","code.origin":"a.py:1 in f"})"),
                     span("s3", "sql", "third", 300000, R"({"db.fingerprint":"SELECT 1","code.origin":"b.py:9 in g"})")},
                    "{}", {.n_plus_one = 10});
  // The limit of 10 keeps these three spans clear of an N+1, so only the slow issue remains.
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].title, "Slow query: 300 ms \u00b7 first");
  EXPECT_EQ(issues[0].culprit, "b.py:9 in g");
  // Built from the group's origin rather than the culprit, so the identity does not depend on
  // which span happened to be slow.
  EXPECT_EQ(issues[0].fingerprint, fp("1|slow-sql|SELECT 1|a.py in f"));
}

// Groups follow their first span, so the slow `SELECT 2` precedes the N+1 of the later group. s2
// serves both issues of its own group: it is one of three different hashes, and the only one of
// them to reach 100 ms.
TEST(QueryRules, OrderIsGroupByGroupNPlusOneBeforeSlow) {
  auto issues = run({sql("s1", "SELECT 2", kOrigin, 200000), sql("s2", kByAuthor, with(kOrigin, R"("db.params_hash":"a")"), 200000),
                     sql("s3", kByAuthor, with(kOrigin, R"("db.params_hash":"b")")),
                     sql("s4", kByAuthor, with(kOrigin, R"("db.params_hash":"c")"))});
  ASSERT_EQ(issues.size(), 3u);
  EXPECT_EQ(issues[0].kind, "slow-sql");
  EXPECT_EQ(issues[0].span_ids, std::vector<std::string>{"s1"});
  EXPECT_EQ(issues[1].kind, "n+1");
  EXPECT_EQ(issues[2].kind, "slow-sql");
  EXPECT_EQ(issues[2].span_ids, std::vector<std::string>{"s2"});
}

// The duration is far over the slow limit, so the empty result for `SQL` comes from the kind's
// letter case alone.
TEST(QueryRules, OnlyExactSqlKindAndMissingFingerprintGroups) {
  EXPECT_TRUE(run({span("s1", "SQL", "q", 999999999, R"({"code.origin":"a"})")}).empty());
  auto issues = run({span("s1", "sql", "q", 999999999, R"({"code.origin":"a"})")});
  ASSERT_EQ(issues.size(), 1u);
  // A missing db.fingerprint appears as the text `None`. The origin `a` has no line number, so it
  // stays unchanged.
  EXPECT_EQ(issues[0].fingerprint, fp("1|slow-sql|None|a"));
}

}  // namespace
}  // namespace qb::analysis
