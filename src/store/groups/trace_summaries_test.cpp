/*
 * Checks endpoint_detail, search_summary and with_service by their results: which traces are
 * listed and in what order, how many are counted, and which kind of error comes back. A fixture
 * writes fourteen small requests to a store, with starts and durations chosen so that each
 * expected list can be worked out by hand. The endpoint cases and the matching search are read
 * through `ranged`, so their answers must also hold when the walk is cut into ranges of a few
 * traces. The last tests need no written store: one reads a path where nothing was written, the
 * other builds a condition.
 */
#include "store/groups/trace_summaries.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "json/writer.hpp"
#include "store/read/written_store.hpp"
#include "store/testing/answer_text.hpp"
#include "store/testing/range_pacing.hpp"

namespace qb::store {
namespace {

using testing::WrittenStore;
using Ids = std::vector<std::string>;

// A request of GET /items; `slow` adds a query slow enough (150 ms) for a slow-sql issue, the same
// issue in every trace that has it.
std::string item_request(std::string_view id, int start, int duration, std::string_view service,
                         std::string_view route = "/items", bool slow = false) {
  // The span outlasts its own trace (150000 against 100 for T01), yet the slowest list expected
  // below ranks T01 by 100: the trace's duration counts, not its spans'.
  const std::string spans =
      slow ? fmt::format(R"({{"id":"q","kind":"sql","name":"SELECT items","start":{},"duration":150000,)"
                         R"("attrs":{{"db.statement":"SELECT * FROM items","code.origin":"shop/items.py:7"}}}})",
                         start)
           : std::string();
  return fmt::format(R"({{"id":"{}","kind":"http","name":"GET {}","start":{},"duration":{},)"
                     R"("attrs":{{"http.method":"GET","http.route":"{}","service.name":"{}"}},"spans":[{}]}})",
                     id, route, start, duration, route, service, spans);
}

// The list must be present and each row must have a text `id`; the dereferences check neither.
Ids ids_of(const json::Value* list) {
  Ids ids;
  for (const json::Value& row : *list->as_array()) ids.push_back(*row.find("id")->as_string());
  return ids;
}

// Keys come in the object's own iteration order. The expected lists are alphabetical although
// endpoint_detail sets method and route first, so comparing them pins that order too.
std::vector<std::string> keys_of(const json::Object& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object) keys.push_back(key);
  return keys;
}

std::int64_t summary_calls(const json::Object& answer) {
  return *answer.find("summary")->find("calls")->as_signed();
}

// The summary, read with one range after reading it in ranges of one, two and three traces (the
// same answer, else a test failure).
template <class Read>
std::expected<std::optional<json::Object>, StoreError> ranged(const Read& read) {
  // `read` runs more than once, so it has to be repeatable; the callback turns each answer into
  // text for the comparison.
  return testing::read_with_every_range_size(read, [](const auto& answer) { return testing::answer_text(answer); });
}

// Twelve requests of shop's GET /items (T01 to T12), one of admin's, and one of shop's GET /other.
// T01, T02 and X1 have the same slow query.
class TraceSummaries : public ::testing::Test {
 protected:
  void SetUp() override {
    // Entry i belongs to the trace that starts at 1001 + i. Twelve traces overfill the lists of
    // ten, and the equal 300s of T02 and T03 test how ties are ordered.
    const int durations[12] = {100, 300, 300, 50, 60, 70, 80, 90, 200, 250, 40, 30};
    std::vector<std::string> docs;
    for (int i = 0; i < 12; ++i) {
      docs.push_back(item_request(fmt::format("T{:02}", i + 1), 1001 + i, durations[i], "shop", "/items", i < 2));
    }
    // A1 and X1 start after T12, so either would head the recent list if the service or route
    // condition let it through.
    docs.push_back(item_request("A1", 1013, 1, "admin"));
    docs.push_back(item_request("X1", 1014, 1, "shop", "/other", true));
    store_.write(fmt::format("[{}]", fmt::join(docs, ",")));
  }
  WrittenStore store_;
};

TEST_F(TraceSummaries, EndpointDetailListsRecentAndSlowestTraces) {
  auto detail = ranged([&] { return endpoint_detail(store_.reader(), "get", "/items", "shop", 40); });
  ASSERT_TRUE(detail) << detail.error().text();
  ASSERT_TRUE(detail->has_value());
  const json::Object& answer = **detail;
  EXPECT_EQ(keys_of(answer),
            (std::vector<std::string>{"histogram", "issues", "method", "recent", "route", "series", "slowest", "summary"}));
  EXPECT_EQ(json::to_compact(*answer.find("method")), "\"GET\"");
  EXPECT_EQ(json::to_compact(*answer.find("route")), "\"/items\"");
  EXPECT_EQ(summary_calls(answer), 12);
  EXPECT_EQ(answer.find("series")->as_array()->size(), 40u);
  // With twelve traces read, T11 and T12 have overwritten T01 and T02 in the ring of ten; walking
  // back from slot (12 - 1) % 10 = 1 ends at slot 2, T03.
  EXPECT_EQ(ids_of(answer.find("recent")), (Ids{"T12", "T11", "T10", "T09", "T08", "T07", "T06", "T05", "T04", "T03"}));
  // Equal durations (T02, T03) keep the older first; the two shortest fall off.
  EXPECT_EQ(ids_of(answer.find("slowest")), (Ids{"T02", "T03", "T10", "T09", "T01", "T08", "T07", "T06", "T05", "T04"}));
  // The recent rows are TraceRows: list columns split.
  EXPECT_EQ(json::to_compact(*answer.find("recent")->as_array()->front().find("db_aliases")), "[]");

  // The issue is in two of these traces and in X1, outside them.
  const json::Array& issues = *answer.find("issues")->as_array();
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(json::to_compact(*issues[0].find("calls")), "2");
  EXPECT_EQ(json::to_compact(*issues[0].find("kind")), "\"slow-sql\"");
  // This column comes from the issue's stored row, which covers the whole store, so X1 counts here
  // but not in `calls`.
  EXPECT_EQ(json::to_compact(*issues[0].find("occurrences")), "3");
}

TEST_F(TraceSummaries, EndpointDetailMatchesTheMethodInAnyCaseAndTheRouteExactly) {
  struct Case {
    const char* method;
    const char* route;
    const char* service;
    std::int64_t calls;  // 0: none
  };
  // Without a service, /items matches shop's twelve requests and admin's one, hence 13.
  const Case cases[] = {
      {"GET", "/items", "", 13},  {"gEt", "/items", "", 13},  {"get", "/items", "admin", 1},
      {"get", "/items/", "", 0},  {"get", "/Items", "", 0},   {"get", "/items", "nobody", 0},
      {"POST", "/items", "", 0},  {"get", "/other", "", 1},   {"get", "/other", "admin", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.method, c.route, c.service));
    auto detail = ranged([&] { return endpoint_detail(store_.reader(), c.method, c.route, c.service, 40); });
    ASSERT_TRUE(detail) << detail.error().text();
    if (c.calls == 0) {
      // No match is a successful read holding an empty optional, neither an error nor a summary of
      // zeros.
      EXPECT_FALSE(detail->has_value());
    } else {
      ASSERT_TRUE(detail->has_value());
      EXPECT_EQ(summary_calls(**detail), c.calls);
    }
  }
}

TEST_F(TraceSummaries, SearchSummaryKeepsItsQueryByteForByte) {
  // The outer spaces must not stop the filter from matching, and must still come back in `query`.
  auto summary = ranged([&] { return search_summary(store_.reader(), "  route:/other ", 40); });
  ASSERT_TRUE(summary) << summary.error().text();
  ASSERT_TRUE(summary->has_value());
  const json::Object& answer = **summary;
  EXPECT_EQ(keys_of(answer),
            (std::vector<std::string>{"histogram", "issues", "query", "recent", "series", "slowest", "summary"}));
  EXPECT_EQ(json::to_compact(*answer.find("query")), "\"  route:/other \"");
  EXPECT_EQ(ids_of(answer.find("recent")), Ids{"X1"});
  EXPECT_EQ(json::to_compact(*answer.find("issues")->as_array()->front().find("calls")), "1");

  auto nothing = search_summary(store_.reader(), "route:/nowhere", 40);
  ASSERT_TRUE(nothing) << nothing.error().text();
  EXPECT_FALSE(nothing->has_value());
}

TEST(TraceSummariesErrors, SearchMessageFirstThenStoreErrors) {
  testing::TempDir dir;
  const StoreReader absent(dir.path() / "traces.v19.sqlite3");
  auto refused = search_summary(absent, "colour:red", 40);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StoreError::Kind::kSearch);
  // rfind from position 0 can match only at the start, so this is a prefix test and leaves the
  // rest of the filter list free to change.
  EXPECT_EQ(refused.error().message.rfind("Unknown filter 'colour'. Use one of: cache, call, db,", 0), 0u)
      << refused.error().message;
  // The search is compiled before a connection is opened, so a refused one leaves no file behind.
  EXPECT_FALSE(std::filesystem::exists(absent.path()));

  auto no_table = endpoint_detail(absent, "GET", "/", "", 40);
  ASSERT_FALSE(no_table);
  EXPECT_EQ(no_table.error().kind, StoreError::Kind::kSqlite);
}

TEST(WithService, NarrowsOnlyForAService) {
  // Placeholders are bound by position: the service's `?` ends the condition, so its value must
  // follow those already in `params`.
  std::vector<SqlValue> params = {std::string("GET")};
  EXPECT_EQ(with_service("method = ?", "", params), "method = ?");
  EXPECT_EQ(params.size(), 1u);
  // The parentheses keep an OR inside the condition from binding more loosely than the added AND.
  EXPECT_EQ(with_service("method = ?", "shop", params), "(method = ?) AND service = ?");
  EXPECT_EQ(params, (std::vector<SqlValue>{std::string("GET"), std::string("shop")}));
}

}  // namespace
}  // namespace qb::store
