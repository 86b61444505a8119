/*
 * Checks the splitting of list columns first on hand-built rows, then on a row read back from a
 * real store. In between, the select list is checked as plain text, because the stored-row test
 * builds its query from it and expects one member for each of its columns.
 */
#include "store/read/trace_row.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/read/store_reader.hpp"
#include "store/write/schema.hpp"

namespace qb::store {
namespace {

// Builds the expected array; an empty list gives an empty array, which is a different value from
// null.
json::Value strings(std::vector<std::string> items) {
  json::Array array;
  for (std::string& item : items) array.emplace_back(std::move(item));
  return json::Value(std::move(array));
}

TEST(SplitListColumns, TurnsListTextsIntoArrays) {
  struct Case {
    const char* name;
    json::Value stored;  // the member's value before; null stands for a missing member too
    std::vector<std::string> want;
  };
  // In ",n+1,slow-sql," the outer commas yield an empty piece at each end; both are dropped, which
  // leaves two items.
  const Case cases[] = {
      {"comma around each item", json::Value(",n+1,slow-sql,"), {"n+1", "slow-sql"}},
      {"empty text", json::Value(""), {}},
      {"commas only", json::Value(",,,"), {}},
      {"items without outer commas", json::Value("a,,b"), {"a", "b"}},
      {"null", json::Value(), {}},
      {"not a string", json::Value(7), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RowObject row;
    row.set("id", json::Value("T1"));
    row.set("issue_kinds", c.stored);
    row.set("db_aliases", c.stored);
    // cache_aliases is missing: it is added as an empty array
    RowObject split = split_list_columns(row);
    EXPECT_EQ(*split.find("issue_kinds"), strings(c.want));
    EXPECT_EQ(*split.find("db_aliases"), strings(c.want));
    EXPECT_EQ(*split.find("cache_aliases"), strings({}));
    EXPECT_EQ(*split.find("id"), json::Value("T1"));
    // "id", the two members set above and the added cache_aliases.
    EXPECT_EQ(split.size(), 4u);
  }
}

TEST(TraceColumns, NameTwentyThreeColumnsOfTraces) {
  std::size_t commas = 0;
  // Column names hold no commas, so 22 separators mean 23 columns.
  for (char c : kTraceColumns) commas += c == ',' ? 1 : 0;
  EXPECT_EQ(commas + 1, 23u);
  // These are substring searches, so a column whose name merely contains one of the three words
  // would fail here too.
  EXPECT_EQ(kTraceColumns.find("service"), std::string_view::npos);
  EXPECT_EQ(kTraceColumns.find("attrs"), std::string_view::npos);
  EXPECT_EQ(kTraceColumns.find("doc"), std::string_view::npos);
}

TEST(QueryTraceRows, ReadsTheStoredTraceRowAsATraceRow) {
  char pattern[] = "/tmp/qb_trace_row_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  {
    // The connection lives in this inner block so that it is closed before the directory is
    // removed.
    auto db = open_reader(dir / "traces.sqlite3");
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->execute(schema_text(), "schema").has_value());
    // The insert names no columns, so its 26 values must match the table's columns in number and
    // order; the last three are service, attrs and doc.
    ASSERT_TRUE(db->execute("INSERT INTO traces VALUES ('T1', 'http', 'GET /a', 100, 5, 'ok', NULL, 'GET', '/a', "
                            "NULL, NULL, NULL, 2, 10, 1, ',n+1,', 0, 0, 0, ',default,', ',', NULL, NULL, 'shop', "
                            "'{}', '{\"id\":\"T1\"}')",
                            "row")
                    .has_value());
    auto rows = query_trace_rows(*db, "SELECT " + std::string(kTraceColumns) + " FROM traces WHERE id = ?",
                                 {std::string("T1")});
    ASSERT_TRUE(rows.has_value()) << rows.error().text();
    ASSERT_EQ(rows->size(), 1u);
    const TraceRow& row = rows->front();
    EXPECT_EQ(row.size(), 23u);
    EXPECT_EQ(*row.find("issue_kinds"), strings({"n+1"}));
    EXPECT_EQ(*row.find("db_aliases"), strings({"default"}));
    // The stored text is a single comma, which has only empty pieces around it.
    EXPECT_EQ(*row.find("cache_aliases"), strings({}));
    // A selected column holding NULL is present with a JSON null, while a column that was not
    // selected has no member and find gives nullptr, as for "service" below.
    EXPECT_TRUE(row.find("http_status")->is_null());
    EXPECT_EQ(row.find("start")->as_int64(), 100);
    EXPECT_EQ(row.find("service"), nullptr);
    EXPECT_EQ(row.find("doc"), nullptr);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qb::store
