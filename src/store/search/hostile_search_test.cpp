// Search texts run against a real store: the compiled conditions must be SQL that SQLite accepts
// over the tables each page reads, must mean what they say on real rows, and no text a user can
// type (hostile or broken) may crash the compiler or reach the SQL text.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/read/query_rows.hpp"
#include "store/read/store_reader.hpp"
#include "store/search/store_page_searches.hpp"
#include "store/write/schema.hpp"

namespace qb::store {
namespace {

struct Page {
  const char* name;
  const PageSearch* search;
  const char* from;  // what the page's reads select from
};

class SearchOnStore : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qb_search_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    auto connection = open_reader(dir_ / "traces.sqlite3");
    ASSERT_TRUE(connection.has_value()) << connection.error().text();
    db_.emplace(std::move(*connection));
    ASSERT_TRUE(db_->execute(schema_text(), "schema").has_value());
    ASSERT_TRUE(db_->execute(kLogsFtsSql, "logs_fts").has_value());
    const char* rows = R"sql(
      INSERT INTO traces VALUES ('T1', 'http', 'GET /orders', 100, 5000, 'ok', 200, 'GET', '/orders', '/orders',
        NULL, NULL, 2, 100, 1, ',n+1,', 0, 1, 1, ',default,replica,', ',', NULL, NULL, 'shop', '{}', '{}');
      INSERT INTO traces VALUES ('T2', 'task', 'send_mail', 200, 9000, 'ok', NULL, NULL, NULL, NULL,
        NULL, NULL, 0, 0, 0, ',', 1, 0, 0, ',default,', ',', NULL, NULL, 'shop', '{"task.state":"FAILURE"}', '{}');
      INSERT INTO logs VALUES (1, 'T1', 150, 'ERROR', 40, 'orders', 'connection reset by peer', NULL,
        '{"extra.order_id":42}');
      INSERT INTO logs_fts (rowid, message, logger) VALUES (1, 'connection reset by peer', 'orders');
      INSERT INTO calls VALUES ('T1', 'S1', 'k1', 'sql', 'sql', 'default', 'select', 'SELECT 1', 'SELECT 1', NULL,
        NULL, NULL, NULL, NULL, 0, 110, 10, NULL);
      INSERT INTO mails VALUES ('T1', 'S2', 160, 'Invoice', 'shop@x.io', ',a@x.io,b@x.io,', 1, 0);
      INSERT INTO issues VALUES ('F1', 1, 'n+1', 'N+1 queries', 'orders.views', NULL, 1, 100, 100, 'T1');
      INSERT INTO issue_traces VALUES ('F1', 'T1');
      INSERT INTO peers VALUES ('T1', 100, 'shop', 'web', 'database:postgresql/db', 'database', 'postgresql', 'db',
        5432, NULL, 'default', 'out', 2, 100, 0);
    )sql";
    auto inserted = db_->execute(rows, "rows");
    ASSERT_TRUE(inserted.has_value()) << inserted.error().text();
    pages_ = {
        {"traces", &kTracesSearch.get(), "traces"},
        {"logs (fts)", &logs_search(true), "logs JOIN traces ON traces.id = logs.trace_id"},
        {"logs (like)", &logs_search(false), "logs JOIN traces ON traces.id = logs.trace_id"},
        {"calls", &kCallsSearch.get(), "calls"},
        {"mails", &kMailsSearch.get(), "mails JOIN traces ON traces.id = mails.trace_id"},
        {"issues", &kIssuesSearch.get(), "issues"},
        {"services", &kServicesSearch.get(), "traces"},
        {"peers", &kPeersSearch.get(), "peers"},
    };
  }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The number of rows of `page` that `search` keeps, or the error of compiling or running it.
  std::expected<std::int64_t, StoreError> count(const Page& page, std::string_view search) {
    auto where = build_where(search, *page.search);
    if (!where) return std::unexpected(where.error());
    auto rows = query_rows(*db_, std::string("SELECT count(*) AS n FROM ") + page.from + " WHERE " + where->sql,
                           std::move(where->params));
    if (!rows) return std::unexpected(rows.error());
    return *rows->front().find("n")->as_int64();
  }

  const Page& page(std::string_view name) {
    for (const Page& p : pages_) {
      if (p.name == name) return p;
    }
    std::abort();
  }

  std::filesystem::path dir_;
  std::optional<sqlite::Connection> db_;
  std::vector<Page> pages_;
};

TEST_F(SearchOnStore, ConditionsKeepTheRightRows) {
  struct Case {
    const char* page;
    const char* search;
    std::int64_t want;
  };
  const Case cases[] = {
      {"traces", "", 2},
      {"traces", "db:replica", 1},
      {"traces", "db!=replica", 1},  // the trace without replica, not the one with it
      {"traces", "db!=default", 0},
      {"traces", "call:k1", 1},
      {"traces", "call!=k1", 1},
      {"traces", "peer:database:postgresql/db", 1},
      {"traces", "peer!=database:postgresql/db", 1},
      {"traces", "has:n+1 status:200 orders", 1},
      {"traces", "state:failure", 1},
      {"traces", "task:send_*", 1},
      {"logs (fts)", "connect", 1},
      {"logs (fts)", "connection nothere", 0},
      {"logs (fts)", "\"\"", 1},  // only quotes: no full-text condition, and no FTS5 syntax error
      {"logs (like)", "\"\"", 1},
      {"logs (fts)", "extra.order_id:42 level>=error", 1},
      {"logs (fts)", "extra.order_id:43", 0},
      {"calls", "failed:false op:SELECT service:shop", 1},
      {"mails", "to:b@x.io", 1},
      {"mails", "to!=b@x.io", 0},
      {"mails", "to:*@x.io service!=other", 1},
      {"issues", "route:/ord* service:shop", 1},
      {"services", "kind:app", 2},
      {"services", "kind:database", 0},
      {"peers", "kind:database", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.page) + ": " + c.search);
    auto n = count(page(c.page), c.search);
    ASSERT_TRUE(n.has_value()) << n.error().text();
    EXPECT_EQ(*n, c.want);
  }
}

TEST_F(SearchOnStore, HostileTextsGiveAMessageOrAConditionThatRuns) {
  const std::vector<std::string> texts = {
      "'; DROP TABLE traces; --",
      "kind:'; DROP TABLE traces; -- route:\"') OR 1=1 --\"",
      "extra.x:')-- extra.a..b:1 extra._:\"",
      std::string(2001, '"'),
      std::string(2000, '"') + "x",
      // free text only, so that every page's free-text condition (FTS5 included) runs it
      "\xff\xfe \xc3\x28 \"\xe2\x82\" \xed\xa0\x80",
      std::string("a\0b \0 \x01\x1b[31m\x7f", 13),
      "AND OR NOT ( ) * ^ NEAR(a b) col : x - + \" \" {a b} a:",
      // the same inside filter values
      "service:\xff\xfe service:\"\xc3\x28 \x01\"",
      std::string("service:a\0b", 11),
      "((((((((((((((((((((((((((((((((((((((((",
      "status:1e999 status:nan",
      "duration>99999999999999999999999s queries:-0",
      "since:99999999999999999999d",
      "until:0000-01-01T00:00:00Z since:9999-12-31",
      "\\ \\\\ % _ * ** \\%",
  };
  for (const Page& p : pages_) {
    for (const std::string& text : texts) {
      SCOPED_TRACE(std::string(p.name) + ": " + text);
      auto n = count(p, text);
      if (!n) {
        EXPECT_EQ(n.error().kind, StoreError::Kind::kSearch) << n.error().text();
      }
    }
  }
  auto tables = query_rows(*db_, "SELECT count(*) AS n FROM traces", {});
  ASSERT_TRUE(tables.has_value());
  EXPECT_EQ(*tables->front().find("n")->as_int64(), 2);
}

TEST_F(SearchOnStore, OversizedTextsGetAMessageAndTextsWithinTheBoundsRun) {
  // Beyond the bounds the search says so, rather than letting SQLite refuse the statement by one of
  // its own limits (pattern length, expression depth, parameters) with a database error.
  std::string many_words;
  for (int i = 0; i < 10000; ++i) many_words += "abcdefghi ";  // 100 KB
  std::string many_filters;
  for (int i = 0; i < 501; ++i) many_filters += "since:1d ";
  std::string many_values = "route:";
  for (int i = 0; i < 501; ++i) many_values += i == 0 ? "a" : ",a";
  const std::vector<std::string> refused = {std::string(100000, 'a'), many_words, many_filters,
                                            "since:" + std::string(100000, '*'), std::string(10001, '%')};
  // At the bounds: a free text of the longest length, all of it LIKE wildcards to escape, and 500
  // filters and values.
  std::string at_bounds_filters;
  for (int i = 0; i < 250; ++i) at_bounds_filters += "since:1d ";
  const std::vector<std::string> accepted = {std::string(kMaxSearchBytes, '%'), std::string(kMaxSearchBytes, 'a'),
                                             at_bounds_filters};
  for (const Page& p : pages_) {
    for (const std::string& text : refused) {
      SCOPED_TRACE(std::string(p.name) + ": " + text.substr(0, 20));
      auto n = count(p, text);
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().kind, StoreError::Kind::kSearch) << n.error().text();
    }
    for (const std::string& text : accepted) {
      SCOPED_TRACE(std::string(p.name) + ": " + text.substr(0, 20));
      auto n = count(p, text);
      if (!n) {
        EXPECT_EQ(n.error().kind, StoreError::Kind::kSearch) << n.error().text();  // a key the page lacks
      }
    }
  }
  auto too_long = build_where(std::string(kMaxSearchBytes + 1, 'a'), kTracesSearch);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message, "The search is too long: at most 10000 bytes");
  auto too_many = build_where(many_values, kTracesSearch);  // 1 part, 501 values
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message, "The search has too many filters and values: at most 500");
}

}  // namespace
}  // namespace qb::store
