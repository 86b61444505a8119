/*
 * Tests the log list on two stores: a small corpus with known messages, where pages, rows and
 * searches are compared exactly, and a larger mixed store, where reading in ranges must give the
 * same pages as reading in one statement. Searches run both with and without the full-text table,
 * since free words are matched differently in each case. Dropping that table cannot be undone
 * within a test, so the runs that need it come first. Other tests spoil attributes or delete a
 * trace behind the reader's back to fix what is then listed.
 */
#include "store/read/list_logs.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "json/writer.hpp"
#include "store/read/read_corpus.hpp"
#include "store/testing/varied_store.hpp"

namespace qb::store {
namespace {

using testing::kCorpusT0;
using Messages = std::vector<std::string>;

// Reduces a page to its messages in the order listed, which is enough to tell the corpus's records
// apart. The message must be present and a string in every row.
Messages messages_of(const CursorPage& page) {
  Messages messages;
  for (const RowObject& row : page.rows) messages.push_back(*row.find("message")->as_string());
  return messages;
}

class ListLogs : public ::testing::Test {
 protected:
  void SetUp() override { testing::write_read_corpus(store_); }
  // Works on the file through a connection of its own, as another program would. list_logs asks
  // for the table on every call, so the next call already searches with LIKE. The ASSERT ends only
  // this helper, not the test that called it.
  void drop_full_text() {
    sqlite::Connection connection = testing::connect(store_.file());
    ASSERT_TRUE(connection.execute("DROP TABLE logs_fts", "drop logs_fts"));
  }
  testing::WrittenStore store_;
};

// Fielded conditions give the same records either way; only free words differ. "reset conn" finds
// "connection reset by peer" through the index, where each word may begin any term, but as a LIKE
// it would need that exact phrase. "shop.payments" finds records by their logger, which LIKE on
// the message does not look at.
TEST_F(ListLogs, SearchesWithAndWithoutTheFullTextTable) {
  struct Case {
    const char* search;
    Messages with_full_text;
    Messages without;  // free words are then one LIKE on the message
  };
  // The whole corpus, newest first, which is the order every expected list below follows.
  const Messages all = {"stats loaded",
                        "cache warm",
                        "receipt sent",
                        "card declined",
                        "connection reset by peer",
                        "payment retry",
                        "checkout started for order 7"};
  const Case cases[] = {
      {"", all, all},
      {"\"\"", all, all},  // only quotes: no free-text condition, and no FTS5 syntax error
      {"connect", {"connection reset by peer"}, {"connection reset by peer"}},
      {"reset conn", {"connection reset by peer"}, {}},  // prefix terms in any order, or one phrase
      {"retry payment", {"payment retry"}, {}},
      {"shop.payments", {"connection reset by peer", "payment retry"}, {}},  // the logger is indexed too
      {"RECEIPT", {"receipt sent"}, {"receipt sent"}},
      {"level>=warning",
       {"card declined", "connection reset by peer", "payment retry"},
       {"card declined", "connection reset by peer", "payment retry"}},
      {"extra.user:alice",
       {"receipt sent", "checkout started for order 7"},
       {"receipt sent", "checkout started for order 7"}},
      {"extra.attempt:2 level:warning", {"payment retry"}, {"payment retry"}},
      {"level>=error service:billing", {"card declined"}, {"card declined"}},
      {"route:/orders/* logger:shop.*",
       {"connection reset by peer", "payment retry", "checkout started for order 7"},
       {"connection reset by peer", "payment retry", "checkout started for order 7"}},
      {"nosuchword", {}, {}},
  };
  // The indexed round has to run first, because the second one drops the table for good.
  for (bool full_text : {true, false}) {
    if (!full_text) drop_full_text();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(full_text ? "with logs_fts: " : "without logs_fts: ") + c.search);
      auto page = list_logs(store_.reader(), c.search, 50, std::nullopt);
      ASSERT_TRUE(page) << page.error().text();
      EXPECT_EQ(messages_of(*page), full_text ? c.with_full_text : c.without);
      // The limit of 50 is well above the seven records, so no search may announce a further page.
      EXPECT_FALSE(page->next);
    }
  }
}

// Compares whole rows, so a missing or extra column fails. The comma in the logger search means
// either name. Status, path, service and user come from the joined trace: records 3 and 2 share
// those of "checkout", and record 3 is an error although its trace answered 200. Attribute names
// with a dot, such as "extra.user", stay flat keys.
TEST_F(ListLogs, RowsCarryTheirTraceAndParsedAttributes) {
  auto page = list_logs(store_.reader(), "logger:shop.payments,billing", 10, std::nullopt);
  ASSERT_TRUE(page) << page.error().text();
  json::Array rows(page->rows.begin(), page->rows.end());
  EXPECT_TRUE(testing::same_json(rows, R"([
    {"attrs": {}, "exception": null, "http_status": 500, "id": 4, "level": "error", "logger": "billing",
     "message": "card declined", "method": "POST", "path": "/charges", "service": "billing",
     "time": 1718000001200000, "trace_htmx": null, "trace_id": "charge", "trace_kind": "http",
     "trace_name": "POST /charges", "user_id": null},
    {"attrs": {}, "exception": "ConnectionResetError: [Errno 104]", "http_status": 200, "id": 3, "level": "error",
     "logger": "shop.payments", "message": "connection reset by peer", "method": "POST",
     "path": "/orders/7/checkout", "service": "shop", "time": 1718000001000300, "trace_htmx": null,
     "trace_id": "checkout", "trace_kind": "http", "trace_name": "POST /orders/{id}/checkout", "user_id": "u7"},
    {"attrs": {"extra.attempt": 2, "extra.user": "bob"}, "exception": null, "http_status": 200, "id": 2,
     "level": "warning", "logger": "shop.payments", "message": "payment retry", "method": "POST",
     "path": "/orders/7/checkout", "service": "shop", "time": 1718000001000200, "trace_htmx": null,
     "trace_id": "checkout", "trace_kind": "http", "trace_name": "POST /orders/{id}/checkout", "user_id": "u7"}
  ])"));
}

TEST_F(ListLogs, AttributesThatAreNotJsonListAsAnEmptyObject) {
  // SDKs write the store too: whatever they left in attrs, the row is listed.
  sqlite::Connection connection = testing::connect(store_.file());
  // One call runs all three updates, one for each way that stored attributes can differ from an
  // object: broken JSON, JSON of another type, and empty text.
  ASSERT_TRUE(
      connection.execute("UPDATE logs SET attrs = 'not json {' WHERE id = 1; "
                         "UPDATE logs SET attrs = '[1, 2]' WHERE id = 2; "
                         "UPDATE logs SET attrs = '' WHERE id = 3",
                         "spoil attrs"));
  auto page = list_logs(store_.reader(), "trace:checkout", 10, std::nullopt);
  ASSERT_TRUE(page) << page.error().text();
  // Newest first means highest id first among these three, so rows 0, 1 and 2 are records 3, 2 and
  // 1, the reverse of the updates above.
  ASSERT_EQ(page->rows.size(), 3u);
  EXPECT_EQ(json::to_compact(*page->rows[0].find("attrs")), "{}");     // empty text
  EXPECT_EQ(json::to_compact(*page->rows[1].find("attrs")), "[1,2]");  // any JSON value is kept
  EXPECT_EQ(json::to_compact(*page->rows[2].find("attrs")), "{}");     // not JSON
}

TEST_F(ListLogs, PagesAreStrictlyOlderThanTheCursor) {
  // The dashboard's two logs share one time: the page that ends on the first (highest id) leaves
  // the other on neither page.
  const std::int64_t shared = kCorpusT0 + 20'000'500;
  // "stats loaded" and "cache warm" have the same time, and a page of one ends between them. Its
  // next is that shared time, and the following page takes only older records, so it starts at
  // "receipt sent".
  auto first = list_logs(store_.reader(), "", 1, std::nullopt);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(messages_of(*first), Messages{"stats loaded"});
  // Fatal, because the next read uses this value as its cursor.
  ASSERT_EQ(first->next, shared);
  auto second = list_logs(store_.reader(), "", 2, first->next);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(messages_of(*second), (Messages{"receipt sent", "card declined"}));
  // The cursor is the time of the last row shown, "card declined", and not that of the first row
  // left out.
  EXPECT_EQ(second->next, kCorpusT0 + 1'200'000);
  auto last = list_logs(store_.reader(), "", 5, second->next);
  ASSERT_TRUE(last) << last.error().text();
  EXPECT_EQ(messages_of(*last),
            (Messages{"connection reset by peer", "payment retry", "checkout started for order 7"}));
  // Three records are left for a limit of 5, so this is the last page and has no next.
  EXPECT_FALSE(last->next);

  // A limit of zero is a valid request with an empty page, not an error.
  auto none = list_logs(store_.reader(), "", 0, std::nullopt);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->rows.empty());
}

// The list joins each record to its trace and drops those without one, so the three messages of
// "checkout" disappear and the other four keep their order.
TEST_F(ListLogs, RecordsWhoseTraceIsGoneAreNotListed) {
  sqlite::Connection connection = testing::connect(store_.file());
  ASSERT_TRUE(connection.execute("DELETE FROM traces WHERE id = 'checkout'", "drop a trace row"));
  auto page = list_logs(store_.reader(), "", 50, std::nullopt);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(messages_of(*page), (Messages{"stats loaded", "cache warm", "receipt sent", "card declined"}));
}

// On a store with every kind of trace, every page of a search and the pages after it by their next
// are the same read in ranges of any size as in the one statement, with the full-text table and
// without: searches that an index answers, that few records meet, that narrow the time, and of
// nothing. Logs of one time (each trace's two) come highest id first in ranges too.
TEST(ListLogsInRanges, EveryPageIsTheOneStatementsPage) {
  testing::WrittenStore store;
  testing::write_varied_store(store, 120);
  sqlite::Connection connection = testing::connect(store.file());
  // Moves the matching records 10 µs back onto the time of their trace's other log, so that the
  // order by id is put to use.
  ASSERT_TRUE(connection.execute("UPDATE logs SET time = time - 10 WHERE message LIKE 'done 1%'", "share times"));
  const char* searches[] = {"",
                            "level>=error",
                            "logger:worker",
                            "logger:nobody",
                            "step",
                            "done 7",
                            "extra.user:u1",
                            "service:billing route:/cart",
                            "since:2024-06-10T06:13:20.020Z",
                            "until:2024-06-10T06:13:20.031Z level:info"};
  // As above, the round with the full-text table must come before the one that drops it.
  for (const bool full_text : {true, false}) {
    if (!full_text) {
      ASSERT_TRUE(connection.execute("DROP TABLE logs_fts", "drop logs_fts"));
    }
    for (const char* search : searches) {
      // Pages of 7 make the cursor cross many page borders, and with them more chances to fall
      // between records of one time; pages of 50 make each single read longer.
      for (const std::int64_t limit : {7, 50}) {
        SCOPED_TRACE(fmt::format("{}{} / {}", full_text ? "" : "without logs_fts: ", search, limit));
        EXPECT_TRUE(testing::same_in_ranges([&] {
          // Follows each page's next as the `before` of the following call, so the comparison
          // covers the whole chain of pages. Each page opens its own reader, as it does for a real
          // caller.
          return testing::every_page([&](std::optional<std::int64_t> before) {
            return list_logs(store.reader(), search, limit, before);
          });
        }));
      }
    }
  }
}

}  // namespace
}  // namespace qb::store
