/*
 * Runs list_mails against stores written to disk and compares what comes back. The fixture tests
 * share a small corpus of three mails: one compares whole rows as JSON, one only the subjects and
 * the cursor, and one rewrites stored columns with SQL before reading. The last test uses a larger
 * generated store and compares two ways of reading the same pages with each other, so it needs no
 * expected rows.
 */
#include "store/read/list_mails.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "store/read/read_corpus.hpp"
#include "store/testing/varied_store.hpp"

namespace qb::store {
namespace {

using Subjects = std::vector<std::string>;

// Keeps the order of the page, so comparing the result also checks newest first. Every row must
// hold a text subject, as neither lookup is tested for null.
Subjects subjects_of(const CursorPage& page) {
  Subjects subjects;
  for (const RowObject& row : page.rows) subjects.push_back(*row.find("subject")->as_string());
  return subjects;
}

class ListMails : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the rows that one test updates are back to
  // the corpus values in the next.
  void SetUp() override { testing::write_read_corpus(store_); }
  testing::WrittenStore store_;
};

TEST_F(ListMails, RowsFinishSentHtmlAndRecipients) {
  auto page = list_mails(store_.reader(), "", 10, std::nullopt);
  // ASSERT rather than EXPECT: the lines below dereference the page, which is undefined when it
  // holds an error.
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_FALSE(page->next);
  json::Array rows(page->rows.begin(), page->rows.end());
  // Draft: nothing known of its sending (null), no HTML part; the copy: not sent, recipients from
  // to and cc; the receipt: sent, with HTML.
  EXPECT_TRUE(testing::same_json(rows, R"([
    {"html": false, "method": null, "path": null, "recipients": [], "sender": null, "sent": null, "span_id": "r2",
     "subject": "Draft", "time": 1718000002005000, "trace_htmx": null, "trace_id": "receipt", "trace_kind": "task",
     "trace_name": "send_receipt"},
    {"html": false, "method": null, "path": null, "recipients": ["audit@example.com", "ops@example.com"],
     "sender": null, "sent": false, "span_id": "r1", "subject": "Receipt copy", "time": 1718000002001000,
     "trace_htmx": null, "trace_id": "receipt", "trace_kind": "task", "trace_name": "send_receipt"},
    {"html": true, "method": "POST", "path": "/orders/7/checkout", "recipients": ["ann@example.com"],
     "sender": "shop@example.com", "sent": true, "span_id": "a7", "subject": "Your receipt",
     "time": 1718000001230000, "trace_htmx": null, "trace_id": "checkout", "trace_kind": "http",
     "trace_name": "POST /orders/{id}/checkout"}
  ])"));
}

TEST_F(ListMails, SearchAndCursorNarrowTheList) {
  struct Case {
    const char* search;
    std::int64_t limit;
    std::optional<std::int64_t> before;
    Subjects subjects;
    std::optional<std::int64_t> next;
  };
  // The time of "Receipt copy", 1718000002001000 in the rows above: 2.001 s after the corpus
  // start.
  const std::int64_t copy_time = testing::kCorpusT0 + 2'001'000;
  // "receipt" leaves out "Draft" although its trace is named send_receipt: free text does not look
  // at the trace's name. With limit 2, three mails match, so next is the time of the second row;
  // given back as before, it is strict and leaves only "Your receipt". Limit 0 gives no next even
  // though mails match.
  const Case cases[] = {
      {"receipt", 10, std::nullopt, {"Receipt copy", "Your receipt"}, std::nullopt},
      {"to:ann@example.com", 10, std::nullopt, {"Your receipt"}, std::nullopt},
      {"to:*@example.com", 10, std::nullopt, {"Receipt copy", "Your receipt"}, std::nullopt},
      {"audit", 10, std::nullopt, {"Receipt copy"}, std::nullopt},  // free text looks at the recipients too
      {"from:shop@example.com", 10, std::nullopt, {"Your receipt"}, std::nullopt},
      {"service:billing", 10, std::nullopt, {}, std::nullopt},
      {"", 2, std::nullopt, {"Draft", "Receipt copy"}, copy_time},
      {"", 2, copy_time, {"Your receipt"}, std::nullopt},
      {"", 0, std::nullopt, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.search) + " limit " + std::to_string(c.limit));
    auto page = list_mails(store_.reader(), c.search, c.limit, c.before);
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(subjects_of(*page), c.subjects);
    EXPECT_EQ(page->next, c.next);
  }
}

TEST_F(ListMails, StoredFlagsOfAnyTypeReadAsNonZeroIntegers) {
  // SDKs write the store too; the columns have no type of their own beyond their affinity.
  sqlite::Connection connection = testing::connect(store_.file());
  // 2.5 and 'yes' are not integers, so both must read as false, while 7 and 3 must read as true.
  // The empty items of ',,a,,b' are dropped, which leaves a and b.
  ASSERT_TRUE(
      connection.execute("UPDATE mails SET sent = 2.5, html = 'yes' WHERE span_id = 'a7'; "
                         "UPDATE mails SET sent = 7, html = 3, recipients = ',,a,,b' WHERE span_id = 'r1'",
                         "odd flags"));
  auto page = list_mails(store_.reader(), "", 10, std::nullopt);
  ASSERT_TRUE(page) << page.error().text();
  // Stops here on a wrong count, before rows are indexed. Newest first, row 1 is span r1 and row 2
  // is span a7.
  ASSERT_EQ(page->rows.size(), 3u);
  EXPECT_TRUE(testing::same_json(*page->rows[1].find("sent"), "true"));
  EXPECT_TRUE(testing::same_json(*page->rows[1].find("html"), "true"));
  EXPECT_TRUE(testing::same_json(*page->rows[1].find("recipients"), R"(["a", "b"])"));
  EXPECT_TRUE(testing::same_json(*page->rows[2].find("sent"), "false"));
  EXPECT_TRUE(testing::same_json(*page->rows[2].find("html"), "false"));
}

// On a store with every kind of trace, every page of a search and the pages after it by their next
// are the same read in ranges of any size as in the one statement.
TEST(ListMailsInRanges, EveryPageIsTheOneStatementsPage) {
  testing::WrittenStore store;
  testing::write_varied_store(store, 240);
  const char* searches[] = {"",
                            "to:a@example.com",
                            "service:shop",
                            "from:nobody@example.com",
                            "order",
                            "since:2024-06-10T06:13:20.040Z",
                            "until:2024-06-10T06:13:20.090Z to:*@example.com"};
  for (const char* search : searches) {
    // A limit of 2 makes the cursor cross many page boundaries; 50 puts many rows on one page.
    for (const std::int64_t limit : {2, 50}) {
      SCOPED_TRACE(fmt::format("{} / {}", search, limit));
      // The callback must read the store anew at each call, since it is run under different range
      // sizes and the results compared.
      EXPECT_TRUE(testing::same_in_ranges([&] {
        return testing::every_page([&](std::optional<std::int64_t> before) {
          return list_mails(store.reader(), search, limit, before);
        });
      }));
    }
  }
}

}  // namespace
}  // namespace qb::store
