/*
 * Pins the exact SQL text and parameters that build_where makes of a search on each page, and the
 * exact message of each search that a page turns down. The cases are tables of search text and
 * expected result, run by expect_compiles and expect_refuses; since and until go through
 * expect_time_column, which compares their parameters by type and order instead of by value. No
 * SQL is executed here, so a changed parenthesis or blank fails a case even when the condition
 * means the same.
 */
#include "store/search/store_page_searches.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb::store {
namespace {

using Params = std::vector<SqlValue>;
// Variants are equal only when they hold the same alternative, so an expected text must be a
// std::string and an expected number a double such as 500.0.
SqlValue text(const char* s) { return SqlValue(std::string(s)); }

// One search and its whole condition. The parameters stand in the order of the "?" marks, since
// they are bound by position.
struct Compiles {
  const char* search;
  std::string sql;
  Params params;
};
struct Refuses {
  const char* search;
  const char* message;
};

// A refused search ends this helper at once and skips the rest of its table, but the calling test
// goes on with its next statement. A wrong text or parameter is only recorded, and the loop
// continues.
void expect_compiles(const PageSearch& page, std::initializer_list<Compiles> cases) {
  for (const Compiles& c : cases) {
    // Every case fails at the same source line, so the trace is what tells which search it was.
    SCOPED_TRACE(c.search);
    auto where = build_where(c.search, page);
    ASSERT_TRUE(where.has_value()) << where.error().message;
    EXPECT_EQ(where->sql, c.sql);
    EXPECT_EQ(where->params, c.params);
  }
}

// The message is compared whole, because it is what names the faulty key or value. When a search
// compiles against expectation, the failure shows the SQL it gave; that text is read only then,
// when there is a value to read.
void expect_refuses(const PageSearch& page, std::initializer_list<Refuses> cases) {
  for (const Refuses& c : cases) {
    SCOPED_TRACE(c.search);
    auto where = build_where(c.search, page);
    ASSERT_FALSE(where.has_value()) << where->sql;
    EXPECT_EQ(where.error().kind, StoreError::Kind::kSearch);
    EXPECT_EQ(where.error().message, c.message);
  }
}

// since and until of every page: the column, ">=" or "<", one integer parameter.
void expect_time_column(const PageSearch& page, const std::string& column) {
  // An hour ago lies before five minutes ago, so the first parameter must be the smaller one. Both
  // keys compile on the same column and are joined with AND, which gives a range that includes its
  // start and excludes its end.
  auto where = build_where("since:1h until:5m", page);
  ASSERT_TRUE(where.has_value()) << where.error().message;
  EXPECT_EQ(where->sql, "(" + column + " >= ?) AND (" + column + " < ?)");
  // Has to stop the helper on a wrong count, since the lines below index both parameters.
  ASSERT_EQ(where->params.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(where->params[0]));
  EXPECT_LT(std::get<std::int64_t>(where->params[0]), std::get<std::int64_t>(where->params[1]));
}

constexpr const char* kHasMessage =
    "has expects one of: n+1, duplicates, slow-sql, slow-http, slow-call, long-transaction, in-transaction, htmx, "
    "queue-wait, blocking-call, large-result, error, issues, logs, mail";

// Covers the conversions as well as the columns: 200ms becomes 200000.0, method and state values
// turn to upper case, and only the first colon ends the key, so "call:sql:default:select" looks
// for "sql:default:select". Aliases and issue kinds are matched between commas, so that "n+1"
// finds a whole item of the list. A negated alias needs ifnull: LIKE on a NULL list is NULL and so
// is its NOT, which would drop a trace without aliases. "task!=a" still keeps kind = 'task', so it
// never matches other kinds of trace.
TEST(TracesSearch, CompilesEveryKey) {
  expect_compiles(
      kTracesSearch,
      {
          {"status>=500 timeout", "(http_status >= ?) AND (name LIKE ? ESCAPE '\\' OR path LIKE ? ESCAPE '\\')",
           {500.0, text("%timeout%"), text("%timeout%")}},
          {"kind:http", "(kind = ?)", {text("http")}},
          {"method:get,post", "(method = ? OR method = ?)", {text("GET"), text("POST")}},
          {"route:/orders/*", "(route LIKE ? ESCAPE '\\')", {text("/orders/%")}},
          {"path:/orders/42", "(path = ?)", {text("/orders/42")}},
          {"view:orders.detail", "(view = ?)", {text("orders.detail")}},
          {"status!=200", "(http_status != ?)", {200.0}},
          {"duration>200ms", "(duration > ?)", {200000.0}},
          {"queries>=50", "(queries >= ?)", {50.0}},
          {"user:42", "(user_id = ?)", {text("42")}},
          {"has:n+1", "(issue_kinds LIKE ?)", {text("%,n+1,%")}},
          {"has:large-result", "(issue_kinds LIKE ?)", {text("%,large-result,%")}},
          {"has:error", "(errors > 0 OR issue_kinds LIKE '%,error,%')", {}},
          {"has:issues", "(issues > 0)", {}},
          {"has:logs", "(logs > 0)", {}},
          {"has:mail", "(mails > 0)", {}},
          {"db:replica", "(db_aliases LIKE ?)", {text("%,replica,%")}},
          {"db>replica", "(db_aliases LIKE ?)", {text("%,replica,%")}},
          {"db!=replica", "(NOT ifnull(db_aliases LIKE ?, 0))", {text("%,replica,%")}},
          {"cache:default", "(cache_aliases LIKE ?)", {text("%,default,%")}},
          {"cache!=default", "(NOT ifnull(cache_aliases LIKE ?, 0))", {text("%,default,%")}},
          {"call:sql:default:select", "(id IN (SELECT trace_id FROM calls WHERE key = ?))", {text("sql:default:select")}},
          {"call!=k", "(NOT ifnull(id IN (SELECT trace_id FROM calls WHERE key = ?), 0))", {text("k")}},
          {"peer:*", "(id IN (SELECT trace_id FROM peers WHERE peer = ?))", {text("*")}},
          {"peer!=p", "(NOT ifnull(id IN (SELECT trace_id FROM peers WHERE peer = ?), 0))", {text("p")}},
          {"trace:01J9ZABC", "(id = ?)", {text("01J9ZABC")}},
          {"name:GET*", "(name LIKE ? ESCAPE '\\')", {text("GET%")}},
          {"operation:GetOrders", "(qb_attr(attrs, \'graphql.operation\') = ?)", {text("GetOrders")}},
          {"task:newsletter.*", "(kind = 'task' AND (name LIKE ? ESCAPE '\\'))", {text("newsletter.%")}},
          {"task!=a", "(kind = 'task' AND (NOT (name = ?)))", {text("a")}},
          {"queue:default", "(qb_attr(attrs, \'task.queue\') = ?)", {text("default")}},
          {"state:failure", "(qb_attr(attrs, \'task.state\') = ?)", {text("FAILURE")}},
          {"system:celery", "(qb_attr(attrs, \'task.system\') = ?)", {text("celery")}},
          {"service:shop", "(service = ?)", {text("shop")}},
      });
  expect_time_column(kTracesSearch, "start");
}

// A has: value is one exact word: "N+1" fails on its case, and "n+1,slow-sql" is not split at the
// comma as method:get,post is. The message for an unknown filter lists the page's keys in
// alphabetical order, so adding or renaming a key means changing the text here too.
TEST(TracesSearch, RefusesWithItsMessages) {
  expect_refuses(kTracesSearch,
                 {
                     {"has:mails", kHasMessage},
                     {"has:N+1", kHasMessage},
                     {"has:n+1,slow-sql", kHasMessage},
                     {"has!=error", "has supports only ':'"},
                     {"task>a", "task supports only : and !="},
                     {"state<a", "state supports only : and !="},
                     {"method>=get", "method supports only : and !="},
                     {"status:5xx", "status expects a number, got '5xx'"},
                     {"foo:1",
                      "Unknown filter 'foo'. Use one of: cache, call, db, duration, has, kind, method, name, operation, "
                      "path, peer, queries, queue, route, service, since, state, status, system, task, trace, until, "
                      "user, view"},
                 });
}

// Only free words may differ between the two logs pages, so the same table of keys runs against
// both. A level name becomes its number, and "level>=warning" therefore compares with 30. An extra
// key is looked up under its full name, "extra.order_id", quoted in the JSON path because the dot
// is part of the name; the cast to TEXT lets a stored number 42 equal the searched "42".
TEST(LogsSearch, CompilesEveryKeyWithAndWithoutFullText) {
  for (bool full_text : {false, true}) {
    SCOPED_TRACE(full_text ? "full text" : "LIKE");
    const PageSearch& page = logs_search(full_text);
    expect_compiles(page, {
                              {"level>=warning", "(logs.level_no >= ?)", {30.0}},
                              {"logger:django.*", "(logs.logger LIKE ? ESCAPE '\\')", {text("django.%")}},
                              {"trace:T1", "(logs.trace_id = ?)", {text("T1")}},
                              {"route:/a", "(traces.route = ?)", {text("/a")}},
                              {"path:/a/1", "(traces.path = ?)", {text("/a/1")}},
                              {"user:7", "(traces.user_id = ?)", {text("7")}},
                              {"service:shop", "(traces.service = ?)", {text("shop")}},
                              {"extra.order_id:42",
                               "(CAST(json_extract(logs.attrs, '$.\"extra.order_id\"') AS TEXT) = ?)",
                               {text("42")}},
                          });
    // Columns are qualified on this page because its read joins logs with traces.
    expect_time_column(page, "logs.time");
    // "extra." with no name after it counts as an unknown filter.
    expect_refuses(page, {
                             {"extra.order_id>5", "extra.order_id supports only : and !="},
                             {"level:warn", "level expects a level (debug, info, warning, error, critical), got 'warn'"},
                             {"extra.:1",
                              "Unknown filter 'extra.'. Use one of: level, logger, path, route, service, since, trace, "
                              "until, user"},
                         });
  }
}

TEST(LogsSearch, FreeTextIsPrefixTermsOrOneLike) {
  const std::string fts = "(logs.id IN (SELECT rowid FROM logs_fts WHERE logs_fts MATCH ?))";
  // Quotes typed by the user are dropped before the text is split at blanks, so a quoted pair of
  // words gives two terms, not a phrase, and say"hi" becomes the single term sayhi. Each term is
  // then quoted again, which makes AND a word to look for instead of an FTS5 operator, and the
  // star after the closing quote makes it a prefix. Control characters other than NUL stay in the
  // term.
  expect_compiles(logs_search(true),
                  {
                      {"connection reset", fts, {text("\"connection\"* \"reset\"*")}},
                      {"\"connection reset\"", fts, {text("\"connection\"* \"reset\"*")}},
                      {"say\"hi\" AND", fts, {text("\"sayhi\"* \"AND\"*")}},
                      {"a\x01b", fts, {text("\"a\x01b\"*")}},
                      {"level:info x", "(logs.level_no = ?) AND " + fts, {20.0, text("\"x\"*")}},
                      // Only quotes: no term is left, and no full-text condition is made (an empty
                      // MATCH is an FTS5 syntax error).
                      {"\"\"", "1 = 1", {}},
                      {"\"\" \"\"\"\" level:info", "(logs.level_no = ?)", {20.0}},
                  });
  // A NUL would end FTS5's reading of the query early: it becomes a blank inside the phrase.
  auto nul = build_where(std::string("a\0b", 3), logs_search(true));
  // This case stands outside the table because Compiles holds a const char*, which would end at
  // the NUL; the string is built with its length of 3 instead.
  ASSERT_TRUE(nul.has_value());
  EXPECT_EQ(nul->params, (Params{text("\"a b\"*")}));
  // Without the full-text table the words stay together as one pattern, so they must occur in that
  // order with the same blank between them. A typed "%" is escaped and matches itself.
  expect_compiles(logs_search(false),
                  {
                      {"connection reset", "(logs.message LIKE ? ESCAPE '\\')", {text("%connection reset%")}},
                      {"50%", "(logs.message LIKE ? ESCAPE '\\')", {text("%50\\%%")}},
                  });
}

TEST(CallsSearch, CompilesEveryKey) {
  // Free text is tried on four columns, and its pattern is bound once for each of them.
  const char* free = "(template LIKE ? ESCAPE '\\' OR name LIKE ? ESCAPE '\\' OR statement LIKE ? ESCAPE '\\' OR "
                     "target LIKE ? ESCAPE '\\')";
  // op is compared in lower case on both sides, so SELECT finds "select" and "Select" alike. The
  // words for failed: are read without regard to case and become a constant, with no parameter. In
  // "service!=shop" the NOT is inside the subquery: a call matches when its trace exists and has
  // another service, not when its trace is absent.
  expect_compiles(kCallsSearch,
                  {
                      {"system:redis", "(system = ?)", {text("redis")}},
                      {"target:default", "(target = ?)", {text("default")}},
                      {"db:replica", "(target = ?)", {text("replica")}},
                      {"host:api.example.com", "(target = ?)", {text("api.example.com")}},
                      {"op:SELECT", "(lower(op) = ?)", {text("select")}},
                      {"failed:TRUE", "(error = 1)", {}},
                      {"failed:yes", "(error = 1)", {}},
                      {"failed:1", "(error = 1)", {}},
                      {"failed:No", "(error = 0)", {}},
                      {"failed:false", "(error = 0)", {}},
                      {"via:CACHE", "(via = ?)", {text("cache")}},
                      {"family:sql", "(family = ?)", {text("sql")}},
                      {"key:k1", "(key = ?)", {text("k1")}},
                      {"service:shop", "(trace_id IN (SELECT id FROM traces WHERE service = ?))", {text("shop")}},
                      {"service!=shop", "(trace_id IN (SELECT id FROM traces WHERE NOT (service = ?)))", {text("shop")}},
                      {"users", free, {text("%users%"), text("%users%"), text("%users%"), text("%users%")}},
                  });
  expect_time_column(kCallsSearch, "start");
  expect_refuses(kCallsSearch,
                 {
                     {"failed:maybe", "failed expects true or false"},
                     {"failed!=true", "failed supports only ':'"},
                     {"service>shop", "service supports only : and !="},
                     {"foo:1",
                      "Unknown filter 'foo'. Use one of: db, failed, family, host, key, op, service, since, system, "
                      "target, until, via"},
                 });
}

TEST(MailsSearch, CompilesEveryKey) {
  expect_compiles(kMailsSearch,
                  {
                      {"to:*@example.com", "(mails.recipients LIKE ? ESCAPE '\\')", {text("%,%@example.com,%")}},
                      {"to:a_b@x.io", "(mails.recipients LIKE ? ESCAPE '\\')", {text("%,a\\_b@x.io,%")}},
                      {"to!=a@x.io", "(NOT ifnull(mails.recipients LIKE ? ESCAPE '\\', 0))", {text("%,a@x.io,%")}},
                      {"from:shop@x.io", "(mails.sender = ?)", {text("shop@x.io")}},
                      {"service!=shop", "(mails.trace_id IN (SELECT id FROM traces WHERE NOT (service = ?)))",
                       {text("shop")}},
                      {"invoice", "(mails.subject LIKE ? ESCAPE '\\' OR mails.recipients LIKE ? ESCAPE '\\')",
                       {text("%invoice%"), text("%invoice%")}},
                  });
  expect_time_column(kMailsSearch, "mails.time");
  expect_refuses(kMailsSearch, {{"cc:x", "Unknown filter 'cc'. Use one of: from, service, since, to, until"}});
}

TEST(IssuesSearch, CompilesEveryKey) {
  // Leaves two parentheses open, which each expected text below closes. The columns after it are
  // qualified since the subquery joins two tables. With "service!=shop" an issue matches as soon
  // as one of its traces has another service, even if others come from shop.
  const std::string via_traces =
      "(fingerprint IN (SELECT issue_traces.fingerprint FROM issue_traces JOIN traces ON traces.id = "
      "issue_traces.trace_id WHERE ";
  expect_compiles(kIssuesSearch,
                  {
                      {"kind:n+1", "(kind = ?)", {text("n+1")}},
                      {"route:/api/*", via_traces + "traces.route LIKE ? ESCAPE '\\'))", {text("/api/%")}},
                      {"service!=shop", via_traces + "NOT (traces.service = ?)))", {text("shop")}},
                      {"timeout", "(title LIKE ? ESCAPE '\\' OR culprit LIKE ? ESCAPE '\\')",
                       {text("%timeout%"), text("%timeout%")}},
                  });
  expect_time_column(kIssuesSearch, "last_seen");
  expect_refuses(kIssuesSearch, {{"route>/a", "route supports only : and !="},
                                 {"status:500", "Unknown filter 'status'. Use one of: kind, route, service, since, until"}});
}

TEST(ServicesSearch, AppsAndPeersShareTheKeys) {
  // An app has no kind column, so the constant 'app' stands in its place: "kind:database" is false
  // for each app, and "kind:app" would be true for each.
  expect_compiles(kServicesSearch,
                  {
                      {"kind:database", "('app' = ?)", {text("database")}},
                      {"system:python", "(qb_attr(attrs, \'telemetry.sdk.language\') = ?)", {text("python")}},
                      {"role:web", "(qb_attr(attrs, \'service.role\') = ?)", {text("web")}},
                      {"service:shop", "(service = ?)", {text("shop")}},
                      {"shop", "(service LIKE ? ESCAPE '\\')", {text("%shop%")}},
                  });
  // The same searches, now on the peers' own columns; free text looks at the alias as well as the
  // name.
  expect_compiles(kPeersSearch,
                  {
                      {"kind:database", "(kind = ?)", {text("database")}},
                      {"system:postgresql", "(system = ?)", {text("postgresql")}},
                      {"role:web", "(role = ?)", {text("web")}},
                      {"service:shop", "(service = ?)", {text("shop")}},
                      {"db", "((peer LIKE ? ESCAPE '\\' OR alias LIKE ? ESCAPE '\\'))", {text("%db%"), text("%db%")}},
                  });
  // Both pages must refuse an unknown key with the same list, which fails if a key is added to
  // just one of them.
  for (const PageSearch* page : {&kServicesSearch.get(), &kPeersSearch.get()}) {
    expect_time_column(*page, "start");
    expect_refuses(*page, {{"host:x", "Unknown filter 'host'. Use one of: kind, role, service, since, system, until"}});
  }
}

}  // namespace
}  // namespace qb::store
