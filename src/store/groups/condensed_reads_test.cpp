// The reads that condense every matching trace (the traces overview, the trace summaries and the
// six grouped pages) take their values from SQLite as the rows go by and build whole row objects
// only for what they keep, and they read in ranges of an index, each range a statement of its own.
// Their answers must be byte for byte those of the plain way: every row of one statement an object
// (query_rows), then the statistics, groups and lists of those objects, whatever the size of the
// ranges. Both run here over one store of varied traces, some of whose columns were then given
// values that only another writer of the file could leave (texts in number columns, blobs, bytes
// that are not UTF-8, NULs).

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "json/writer.hpp"
#include "store/groups/group_keys.hpp"
#include "store/groups/graphql_detail.hpp"
#include "store/groups/grouped_pages.hpp"
#include "store/groups/overview_rows.hpp"
#include "store/groups/trace_summaries.hpp"
#include "store/groups/traces_overview.hpp"
#include "store/read/trace_row.hpp"
#include "store/read/trace_stats.hpp"
#include "store/read/written_store.hpp"
#include "store/testing/answer_text.hpp"
#include "store/testing/range_pacing.hpp"
#include "store/testing/varied_store.hpp"
#include "store/search/store_page_searches.hpp"

namespace qb::store {
namespace {

using testing::WrittenStore;

constexpr std::uint64_t kBuckets = 40;
constexpr std::int64_t kMinute = 60'000'000;
// 2023-11-14T22:00:00Z, in microseconds; the traces start in the two hours after it.
constexpr std::int64_t kBase = 1'699'999'200'000'000;
constexpr std::int64_t kNow = kBase + 130 * kMinute;

// Searches of the traces page that keep all, some or none of the traces.
const char* const kSearches[] = {
    "",
    "kind:http",
    "kind:task,rpc",
    "kind!=http since:2023-11-14T23:00:00Z",
    "since:2023-11-14T23:00:00Z",
    "since:2023-11-14T22:30:00Z until:2023-11-14T23:15:00Z",
    "route:/orders/*",
    "service:admin",
    "nothing-matches-this",
};

// About 400 traces of every kind, with repeated names, durations and start times, some failing,
// some slow, some with one of three slow queries (three issues).
std::string random_batch(std::mt19937& random, int first, int count) {
  constexpr const char* kRoutes[] = {"/orders/{id}", "/users/{id}", "/a", "/orders/{id}/checkout-and-pay"};
  constexpr const char* kMethods[] = {"GET", "POST", "GET", "DELETE"};
  constexpr const char* kNames[] = {"send_mail", "charge_card_for_the_order", "migrate", "/shop.Orders/Get"};
  constexpr const char* kOperations[] = {"query Orders", "mutation AddToCartAndCheckout", "query Me"};
  std::vector<std::string> docs;
  std::int64_t start = kBase;
  for (int n = first; n < first + count; ++n) {
    auto pick = [&random](std::uint32_t choices) { return random() % choices; };
    if (pick(6) != 0) start = kBase + static_cast<std::int64_t>(pick(120)) * kMinute + pick(1000);  // else a tie
    const std::int64_t duration = pick(4) == 0 ? 1000 : pick(3) == 0 ? 500'000 + pick(400'000) : pick(200'000);
    const char* status = pick(7) == 0 ? "error" : "ok";
    std::string attrs = fmt::format(R"("service.name":"{}")", pick(4) == 0 ? "admin" : "shop");
    std::string kind = "http";
    std::string name;
    switch (pick(8)) {
      case 0:
        kind = "task";
        name = kNames[pick(2)];
        attrs += fmt::format(R"(,"task.state":"{}","task.queue":"q{}","task.queue_wait":{})",
                             pick(3) == 0 ? "RETRY" : "SUCCESS", pick(2), pick(5000));
        break;
      case 1:
        kind = "websocket";
        name = "chat";
        attrs += fmt::format(R"(,"code.view":"chat.Consumer{}","ws.event":"connect","ws.path":"/ws/{}")", pick(2),
                             pick(3));
        break;
      case 2:
        kind = pick(2) == 0 ? "command" : "rpc";
        name = kNames[2 + pick(2)];
        if (pick(2) == 0) attrs += R"(,"command.name":"migrate","rpc.system":"grpc")";
        break;
      default: {
        const char* method = kMethods[pick(4)];
        name = fmt::format("{} handler {}", method, pick(5));
        attrs += fmt::format(R"(,"http.method":"{}","http.path":"/p/{}")", method, pick(50));
        if (pick(5) != 0) attrs += fmt::format(R"(,"http.route":"{}")", kRoutes[pick(4)]);
        if (pick(3) == 0) attrs += fmt::format(R"(,"http.status_code":{})", pick(2) == 0 ? 503 : 404);
        if (pick(4) == 0) {
          const char* operation = kOperations[pick(3)];
          attrs += fmt::format(R"(,"graphql.operation":"{}","graphql.operation.type":"query")", operation);
          name = fmt::format("GraphQL {}", operation);
        }
      }
    }
    const std::string spans =
        pick(4) == 0 ? fmt::format(R"({{"id":"q","kind":"sql","name":"SELECT","start":{},"duration":150000,)"
                                   R"("attrs":{{"db.statement":"SELECT * FROM t{}","code.origin":"shop/t.py:{}"}}}})",
                                   start, pick(3), pick(3))
                     : std::string();
    docs.push_back(fmt::format(R"({{"id":"T{:04}","kind":"{}","name":"{}","start":{},"duration":{},"status":"{}",)"
                               R"("attrs":{{{}}},"spans":[{}]}})",
                               n, kind, name, start, duration, status, attrs, spans));
  }
  return fmt::format("[{}]", fmt::join(docs, ","));
}

// Values another writer of the file may leave: the columns are not strict, so any of them can hold
// any type (a text column turns numbers into texts, an integer column keeps what it cannot convert).
constexpr const char* kOddValues[] = {
    "UPDATE traces SET duration = 2.5 WHERE rowid % 37 = 1",
    "UPDATE traces SET duration = 'slow' WHERE rowid % 41 = 2",
    "UPDATE traces SET duration = 9223372036854775807 WHERE rowid % 97 = 3",
    "UPDATE traces SET duration = -5 WHERE rowid % 89 = 4",
    "UPDATE traces SET status = CAST('error' AS BLOB) WHERE rowid % 31 = 5",
    "UPDATE traces SET status = X'FF' WHERE rowid % 43 = 6",
    "UPDATE traces SET http_status = '5xx' WHERE rowid % 29 = 7",
    "UPDATE traces SET http_status = 599.5 WHERE rowid % 53 = 8",
    "UPDATE traces SET http_status = 500 WHERE rowid % 27 = 9",
    "UPDATE traces SET kind = X'FF' WHERE rowid % 59 = 10",
    "UPDATE traces SET kind = 7 WHERE rowid % 61 = 11",
    "UPDATE traces SET kind = CAST('http' AS BLOB) WHERE rowid % 33 = 12",
    "UPDATE traces SET name = 'x' || char(0) || 'y' WHERE rowid % 47 = 13",
    "UPDATE traces SET name = X'C3A9C3' WHERE rowid % 67 = 14",
    "UPDATE traces SET route = '' WHERE rowid % 23 = 15",
    "UPDATE traces SET method = NULL WHERE rowid % 19 = 16",
    "UPDATE traces SET route = X'2F61FF' WHERE rowid % 39 = 17",
    "UPDATE traces SET view = X'00' WHERE rowid % 71 = 18",
    "UPDATE traces SET queries = 2.5, db_time = 'x', issues = 0.5 WHERE rowid % 21 = 19",
    "UPDATE traces SET queries = 9223372036854775807, db_time = -7, issues = 3 WHERE rowid % 25 = 20",
    "UPDATE traces SET start = 1.5 WHERE rowid % 73 = 21",
    "UPDATE traces SET start = 'soon' WHERE rowid % 79 = 22",
    "UPDATE traces SET issue_kinds = ',slow-sql,,n-plus-one,', db_aliases = X'FF2C61' WHERE rowid % 13 = 0",
    "UPDATE traces SET cache_aliases = 5, user_id = 'u', htmx = X'' WHERE rowid % 11 = 0",
    "UPDATE traces SET start = X'01' WHERE rowid % 83 = 23",
    "UPDATE traces SET id = NULL WHERE rowid % 89 = 24",
};

class CondensedReads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    store_ = new WrittenStore();
    std::mt19937 random(20231114);
    store_->write(random_batch(random, 0, 200));
    store_->write(random_batch(random, 200, 200));
    sqlite::Connection connection = testing::connect(store_->file());
    for (const char* sql : kOddValues) {
      auto done = connection.execute(sql, "odd values");
      ASSERT_TRUE(done) << done.error().text();
    }
  }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
  }

  static std::vector<RowObject> rows(const std::string& sql, std::vector<SqlValue> params) {
    auto connection = open_reader(store_->reader());
    if (!connection) {
      ADD_FAILURE() << connection.error().text();
      return {};
    }
    auto read = query_rows(*connection, sql, std::move(params));
    if (!read) ADD_FAILURE() << read.error().text();
    return read ? std::move(*read) : std::vector<RowObject>();
  }

  static WrittenStore* store_;
};
WrittenStore* CondensedReads::store_ = nullptr;

// The rows by an integer member, largest first, the earlier first of equal ones, at most `n`.
std::vector<json::Object> top(std::vector<json::Object> rows, std::string_view key, std::size_t n) {
  std::stable_sort(rows.begin(), rows.end(), [key](const json::Object& a, const json::Object& b) {
    return integer_member(a, key) > integer_member(b, key);
  });
  if (rows.size() > n) rows.resize(n);
  return rows;
}

json::Array array_of(std::vector<json::Object> rows) {
  return json::Array(std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
}

// Any answer as text, for the reads made with every range size.
const auto answer_text = [](const auto& answer) { return testing::answer_text(answer); };

std::string compact(const std::expected<std::optional<json::Object>, StoreError>& answer) {
  if (!answer) return "error: " + answer.error().text();
  return *answer ? json::to_compact(**answer) : "none";
}

TEST_F(CondensedReads, TracesOverviewGivesWhatWholeRowsGive) {
  for (const char* search : kSearches) {
    for (const char* group : {"operation", "endpoint"}) {
      SCOPED_TRACE(fmt::format("{} by {}", search, group));
      auto clause = build_where(search, kTracesSearch);
      ASSERT_TRUE(clause) << clause.error().text();
      const std::vector<RowObject> all =
          rows(fmt::format("SELECT {} FROM traces WHERE {} ORDER BY start, rowid DESC", kTraceColumns, clause->sql),
               clause->params);
      json::Object want = trace_stats(all, 60, time_bound(search, kNow, "since"),
                                      time_bound(search, kNow, "until").value_or(kNow));
      std::vector<json::Object> groups;
      for (const PageGroup& g : group_rows(all, overview_group_key(group))) groups.push_back(overview_group_row(g));
      std::vector<PageGroup> kinds = group_rows(all, overview_kind_key);
      std::sort(kinds.begin(), kinds.end(), [](const PageGroup& a, const PageGroup& b) { return a.key < b.key; });
      json::Array kind_rows;
      for (const PageGroup& g : kinds) kind_rows.emplace_back(overview_kind_row(g));
      want.set("failing", array_of(top(keep_failing(groups), "errors", 6)));
      want.set("kinds", std::move(kind_rows));
      want.set("slow_threshold", kSlowThreshold);
      want.set("slowest", array_of(top(std::move(groups), "p95", 6)));

      auto got = testing::read_with_every_range_size(
          [&] { return traces_overview(store_->reader(), search, 60, group, kNow); }, answer_text);
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(json::to_compact(*got), json::to_compact(want));
      // The store holds every kind, two of them odd ("7" and U+FFFD), so the comparison covers them.
      if (std::string_view(search).empty()) {
        EXPECT_EQ(got->find("kinds")->as_array()->size(), 7u);
      }
    }
  }
}

// The summary of whole TraceRows: the ten longest (the older first of equal ones), the ten newest.
std::optional<json::Object> whole_row_summary(std::vector<RowObject> all, std::vector<RowObject> issues) {
  if (all.empty()) return std::nullopt;
  for (RowObject& row : all) row = split_list_columns(std::move(row));
  json::Object want = trace_stats(all, kBuckets, std::nullopt, std::nullopt);
  std::vector<json::Object> recent(all.rbegin(), all.rbegin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(10, all.size())));
  want.set("issues", array_of(std::move(issues)));
  want.set("recent", array_of(std::move(recent)));
  want.set("slowest", array_of(top(std::move(all), "duration", 10)));
  return want;
}

TEST_F(CondensedReads, SummariesGiveWhatWholeRowsGive) {
  auto issues_sql = [](std::string_view condition) {
    return fmt::format(
        "SELECT issues.*, COUNT(issue_traces.trace_id) AS calls FROM issues JOIN issue_traces ON "
        "issue_traces.fingerprint = issues.fingerprint WHERE issue_traces.trace_id IN (SELECT id FROM traces WHERE "
        "{}) GROUP BY issues.fingerprint ORDER BY calls DESC",
        condition);
  };
  for (const char* search : kSearches) {
    SCOPED_TRACE(search);
    auto clause = build_where(search, kTracesSearch);
    ASSERT_TRUE(clause) << clause.error().text();
    std::optional<json::Object> want = whole_row_summary(
        rows(fmt::format("SELECT {} FROM traces WHERE {} ORDER BY start, rowid DESC", kTraceColumns, clause->sql), clause->params),
        rows(issues_sql(clause->sql), clause->params));
    if (want) {
      json::Object answer;
      answer.set("query", search);
      for (auto& [key, value] : *want) answer.set(key, std::move(value));
      want = std::move(answer);
    }
    EXPECT_EQ(compact(testing::read_with_every_range_size(
                  [&] { return search_summary(store_->reader(), search, kBuckets); }, answer_text)),
              want ? json::to_compact(*want) : std::string("none"));
    if (std::string_view(search).empty()) {
      EXPECT_EQ(want->find("issues")->as_array()->size(), 3u);
    }
  }

  struct Condition {
    const char* sql;
    std::vector<SqlValue> params;
  };
  const Condition conditions[] = {
      {"1 = 1", {}},
      {"kind = 'http' AND method = ? AND route = ?", {std::string("GET"), std::string("/orders/{id}")}},
      {R"(qb_attr(attrs, 'graphql.operation') = ?)", {std::string("query Orders")}},
      {R"(qb_attr(attrs, 'graphql.operation') IS NOT NULL)", {}},
      {"duration = 1000", {}},
  };
  for (const Condition& c : conditions) {
    SCOPED_TRACE(c.sql);
    const std::optional<json::Object> want = whole_row_summary(
        rows(fmt::format("SELECT {} FROM traces WHERE {} ORDER BY start, rowid DESC", kTraceColumns, c.sql), c.params),
        rows(issues_sql(c.sql), c.params));
    EXPECT_EQ(compact(testing::read_with_every_range_size(
                  [&] { return summarize_traces(store_->file(), c.sql, c.params, kBuckets); }, answer_text)),
              want ? json::to_compact(*want) : std::string("none"));
  }
}

TEST_F(CondensedReads, GroupedPagesGiveWhatWholeRowsGive) {
  const std::pair<const char*, PageFunction> pages[] = {
      {"endpoints", endpoints_page}, {"tasks", tasks_page}, {"graphql", graphql_page},
      {"websockets", websockets_page}, {"jobs", jobs_page}, {"rpc", rpc_page},
  };
  for (const auto& [name, page] : pages) {
    for (const char* search : {"", "since:2023-11-14T23:00:00Z", "service:admin"}) {
      for (std::int64_t limit : {50, 2}) {
        SCOPED_TRACE(fmt::format("{} \"{}\" {}", name, search, limit));
        std::optional<GroupedPage> description = grouped_page_description(name);
        ASSERT_TRUE(description);
        auto clause = build_where(search, page_search_of(*description));
        ASSERT_TRUE(clause) << clause.error().text();
        const std::vector<RowObject> all = rows(grouped_page_query(*description, *clause), clause->params);
        std::vector<GroupRow> want;
        for (const PageGroup& g : group_rows(all, description->key)) want.push_back(accumulate_group(description->accumulate, g));

        // The limit cuts the list after the read: one range is enough to see it cut.
        auto got = limit == 2 ? page(store_->reader(), search, limit)
                              : testing::read_with_every_range_size(
                                    [&] { return page(store_->reader(), search, limit); }, answer_text);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_GE(got->size(), 2u);  // every page has groups to order and cut
        EXPECT_EQ(json::to_compact(array_of(*got)), json::to_compact(array_of(top_by_total(std::move(want), limit))));
      }
    }
  }
}

// On the store with every kind of trace, and once more after each value that only another writer
// of the file would store, every read here gives with ranges of one, two and three traces what it
// gives with one range; and without the read indexes (a store only an SDK wrote, or one whose
// indexes the agent is still building) what it gives with them.
TEST(RangedReads, GiveWhatOneRangeGivesOnTheVariedStore) {
  WrittenStore store;
  testing::write_varied_store(store, 60);
  sqlite::Connection connection = testing::connect(store.file());
  const std::string since = "since:2024-06-10T06:13:20.020Z";  // the start of trace 40
  const std::pair<const char*, PageFunction> pages[] = {
      {"endpoints", endpoints_page}, {"tasks", tasks_page}, {"graphql", graphql_page},
      {"websockets", websockets_page}, {"jobs", jobs_page}, {"rpc", rpc_page},
  };
  // Every read's answer with one range, after checking that smaller ranges give it too.
  const auto answers = [&](const std::string& when) {
    std::vector<std::string> texts;
    const auto read = [&](const std::string& what, const auto& run) {
      SCOPED_TRACE(fmt::format("{}: {}", when, what));
      texts.push_back(what + ": " + answer_text(testing::read_with_every_range_size(run, answer_text)));
    };
    for (const auto& [name, page] : pages) {
      for (const std::string& search : {std::string(), since}) {
        read(fmt::format("{} \"{}\"", name, search), [&] { return page(store.reader(), search, 50); });
      }
    }
    for (const std::string& search : {std::string(), std::string("operation:*"), "kind:http " + since}) {
      for (const char* group : {"operation", "endpoint"}) {
        read(fmt::format("overview by {} \"{}\"", group, search),
             [&] { return traces_overview(store.reader(), search, 30, group, testing::kVariedT0); });
      }
      read(fmt::format("summary \"{}\"", search), [&] { return search_summary(store.reader(), search, 30); });
    }
    read("endpoint detail", [&] { return endpoint_detail(store.reader(), "GET", "/orders/{id}", "", 30); });
    read("graphql detail", [&] { return graphql_detail(store.reader(), "query A", "", 30); });
    return texts;
  };
  const testing::StoreChange odd[] = {
      {"starts that are a real, a text and a blob, traces without an id, kinds that are blobs",
       "UPDATE traces SET start = CASE id WHEN 'v00006' THEN 1718000000001000.5 WHEN 'v00016' THEN 'soon' ELSE X'00' "
       "END WHERE id IN ('v00006', 'v00016', 'v00026'); "
       "UPDATE traces SET id = NULL WHERE id IN ('v00030', 'v00036'); "
       "UPDATE traces SET kind = CAST(kind AS BLOB) WHERE id IN ('v00040', 'v00047')"},
      {"query counts past 2^53, one start for a third of the traces",
       "UPDATE traces SET queries = 9007199254740993 WHERE id IN ('v00006', 'v00050', 'v00051'); "
       "UPDATE traces SET start = 1718000000020000 WHERE rowid % 3 = 0"},
  };
  std::vector<std::string> with_indexes;
  testing::after_each_change(connection, odd, [&](const std::string& when) { with_indexes = answers(when); });

  ASSERT_TRUE(connection.execute("DROP INDEX traces_kind; DROP INDEX traces_lookup", "drop the read indexes"));
  const std::vector<std::string> without_indexes = answers("without the read indexes");
  ASSERT_EQ(without_indexes.size(), with_indexes.size());
  for (std::size_t i = 0; i < with_indexes.size(); ++i) EXPECT_EQ(without_indexes[i], with_indexes[i]);

  ASSERT_TRUE(connection.execute("UPDATE traces SET attrs = '{\"graphql.operation\":' WHERE id = 'v00057'",
                                 "attributes that are not JSON"));
  (void)answers("attributes that are not JSON");
}

}  // namespace
}  // namespace qb::store
