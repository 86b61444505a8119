#include "store/read/call_reads.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "json/writer.hpp"
#include "store/read/detail/plain_sql_reads.hpp"
#include "store/read/read_corpus.hpp"
#include "store/testing/most_counted_values.hpp"
#include "store/testing/range_pacing.hpp"
#include "store/testing/varied_store.hpp"

namespace qb::store {
namespace {

using Keys = std::vector<std::string>;

class CallReads : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_read_corpus(store_);
    sqlite::Connection connection = testing::connect(store_.file());
    // One span of each key of the corpus.
    const std::map<std::string, std::string> spans = {{"$orders", "o1"}, {"$products", "a2"}, {"$cache", "a3"},
                                                      {"$http", "a6"},   {"$charges", "b1"},  {"$redis", "d1"}};
    for (const auto& [name, span] : spans) {
      keys_[name] = testing::column(connection, "SELECT key FROM calls WHERE span_id = '" + span + "'").at(0);
    }
  }
  // The golden text with each $name replaced by that key.
  std::string with_keys(std::string text) const {
    for (const auto& [name, key] : keys_) {
      for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
        text.replace(at, name.size(), key);
      }
    }
    return text;
  }
  Keys keys_of(const std::vector<json::Object>& groups) const {
    Keys keys;
    for (const json::Object& group : groups) {
      const std::string& key = *group.find("key")->as_string();
      std::string name = key;
      for (const auto& [n, k] : keys_) {
        if (k == key) name = n;
      }
      keys.push_back(name);
    }
    return keys;
  }

  testing::WrittenStore store_;
  std::map<std::string, std::string> keys_;
};

TEST_F(CallReads, GroupsHeaviestFirstWithSampleAndOrigin) {
  auto groups = call_groups(store_.reader(), "", 10);
  ASSERT_TRUE(groups) << groups.error().text();
  // orders: the latest call (orders-list's o1) is the sample; its two origins are seen once each,
  // and checkout's a1, stored first, gives the origin. cache: hits and misses of a cache sample.
  EXPECT_TRUE(testing::same_json(json::Array(groups->begin(), groups->end()), with_keys(R"json([
    {"calls": 20, "errors": 0, "family": "redis", "hits": null, "key": "$redis", "last_seen": 1718000020002900,
     "misses": null, "most_per_trace": 20, "name": "GET", "op": "GET", "origin": null, "sample_span": "d20",
     "sample_trace": "dashboard", "slowest": 20000, "statement": "GET", "system": "redis", "target": "redis",
     "template": "stats:{id}", "total": 210000, "traces": 1, "vendor": null, "via": "direct"},
    {"calls": 1, "errors": 0, "family": "sql", "hits": null, "key": "$products", "last_seen": 1718000001005000,
     "misses": null, "most_per_trace": 1, "name": "SELECT products", "op": "SELECT", "origin": "shop/catalog.py:9",
     "sample_span": "a2", "sample_trace": "checkout", "slowest": 150000, "statement": "SELECT * FROM products",
     "system": "sql", "target": "replica", "template": "SELECT products", "total": 150000, "traces": 1,
     "vendor": "postgresql", "via": null},
    {"calls": 1, "errors": 0, "family": "http", "hits": null, "key": "$http", "last_seen": 1718000001170000,
     "misses": null, "most_per_trace": 1, "name": "POST", "op": "POST", "origin": null, "sample_span": "a6",
     "sample_trace": "checkout", "slowest": 50000, "statement": "http://billing:8000/charges", "system": "http",
     "target": "billing", "template": "/charges", "total": 50000, "traces": 1, "vendor": null, "via": null},
    {"calls": 2, "errors": 0, "family": "sql", "hits": null, "key": "$orders", "last_seen": 1718000010001000,
     "misses": null, "most_per_trace": 1, "name": "SELECT orders", "op": "SELECT", "origin": "shop/views.py:30",
     "sample_span": "o1", "sample_trace": "orders-list", "slowest": 4000,
     "statement": "SELECT * FROM orders WHERE id = %s", "system": "sql", "target": "default",
     "template": "SELECT * FROM orders WHERE id = ?", "total": 7000, "traces": 2, "vendor": "postgresql", "via": null},
    {"calls": 1, "errors": 1, "family": "sql", "hits": null, "key": "$charges", "last_seen": 1718000001172000,
     "misses": null, "most_per_trace": 1, "name": "INSERT charges", "op": "INSERT",
     "origin": "billing/charges.py:14", "sample_span": "b1", "sample_trace": "charge", "slowest": 5000,
     "statement": "INSERT INTO charges VALUES (%s)", "system": "sql", "target": "default",
     "template": "INSERT charges", "total": 5000, "traces": 1, "vendor": "postgresql", "via": null},
    {"calls": 2, "errors": 0, "family": "cache", "hits": 1, "key": "$cache", "last_seen": 1718000001161000,
     "misses": 1, "most_per_trace": 2, "name": "get", "op": "get", "origin": "shop/cache.py:5", "sample_span": "a4",
     "sample_trace": "checkout", "slowest": 700, "statement": null, "system": "cache", "target": "default",
     "template": "order:{id}", "total": 1200, "traces": 1, "vendor": "redis", "via": null}
  ])json")));
}

TEST_F(CallReads, SearchAndLimitChooseTheGroups) {
  struct Case {
    const char* search;
    std::int64_t limit;
    Keys keys;
  };
  const Case cases[] = {
      {"", 2, {"$redis", "$products"}},
      {"", 0, {}},
      {"family:cache", 10, {"$cache"}},
      {"failed:true", 10, {"$charges"}},
      {"host:billing", 10, {"$http"}},
      {"service:billing", 10, {"$charges"}},
      {"op:select db:default", 10, {"$orders"}},
      {"products", 10, {"$products"}},  // free text: template, name, statement or target
      {"system:nothing", 10, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.search) + " limit " + std::to_string(c.limit));
    auto groups = call_groups(store_.reader(), c.search, c.limit);
    ASSERT_TRUE(groups) << groups.error().text();
    EXPECT_EQ(keys_of(*groups), c.keys);
  }
}

TEST_F(CallReads, SampleAndOriginComeFromTheWholeStore) {
  // Only checkout's call is in the window, but the sample is the key's latest call, orders-list's.
  auto groups = call_groups(store_.reader(), "until:2024-06-10T06:13:25Z target:default op:select", 10);
  ASSERT_TRUE(groups) << groups.error().text();
  ASSERT_EQ(groups->size(), 1u);
  const json::Object& group = groups->front();
  EXPECT_EQ(*group.find("calls"), json::Value(std::int64_t{1}));
  EXPECT_EQ(*group.find("total"), json::Value(std::int64_t{3000}));
  EXPECT_EQ(*group.find("last_seen"), json::Value(testing::kCorpusT0 + 1'001'000));
  EXPECT_EQ(*group.find("sample_trace"), json::Value("orders-list"));
  EXPECT_EQ(*group.find("sample_span"), json::Value("o1"));
  EXPECT_EQ(*group.find("origin"), json::Value("shop/views.py:30"));
}

TEST_F(CallReads, OriginsAndHitsFollowTheirRules) {
  sqlite::Connection connection = testing::connect(store_.file());
  // orders-list's origin is now seen twice: it outnumbers checkout's. A later call of the cache key
  // under another family makes the sample no cache call.
  ASSERT_TRUE(connection.execute(
      with_keys("INSERT INTO calls (trace_id, span_id, key, system, family, target, op, template, name, error, start, "
                "duration, origin) VALUES "
                "('orders-list', 'o2', '$orders', 'sql', 'sql', 'default', 'SELECT', 't', 'n', 0, 1, 1, "
                "'shop/orders.py:12'), "
                "('dashboard', 'x1', '$cache', 'redis', 'redis', 'default', 'get', 't', 'n', 0, 1718000030000000, 1, "
                "NULL)"),
      "more calls"));
  auto groups = call_groups(store_.reader(), "", 10);
  ASSERT_TRUE(groups) << groups.error().text();
  for (const json::Object& group : *groups) {
    const std::string& key = *group.find("key")->as_string();
    if (key == keys_.at("$orders")) {
      EXPECT_EQ(*group.find("origin"), json::Value("shop/orders.py:12"));
    }
    if (key == keys_.at("$cache")) {
      EXPECT_EQ(*group.find("sample_span"), json::Value("x1"));
      EXPECT_TRUE(group.find("hits")->is_null());
      EXPECT_TRUE(group.find("misses")->is_null());
    }
  }
}

TEST_F(CallReads, SummaryOfTheMatchingCalls) {
  const testing::GoldenCase cases[] = {
      {"system:nothing",
       R"({"calls": 0, "errors": 0, "hits": null, "misses": null, "most_per_trace": null, "p95": null, "total": 0,
           "traces": 0})"},
      {"system:http",  // one call: its own duration
       R"({"calls": 1, "errors": 0, "hits": null, "misses": null, "most_per_trace": 1, "p95": 50000,
           "total": 50000, "traces": 1})"},
      {"system:redis",  // 20 calls of 1..20 ms: the 19th shortest
       R"({"calls": 20, "errors": 0, "hits": null, "misses": null, "most_per_trace": 20, "p95": 19000,
           "total": 210000, "traces": 1})"},
      {"family:cache",
       R"({"calls": 2, "errors": 0, "hits": 1, "misses": 1, "most_per_trace": 2, "p95": 700, "total": 1200,
           "traces": 1})"},
      {"family:cache,sql",  // the greatest family is sql: no hits
       R"({"calls": 6, "errors": 1, "hits": null, "misses": null, "most_per_trace": 4, "p95": 150000,
           "total": 163200, "traces": 3})"},
  };
  testing::expect_goldens(cases, [&](std::string_view search) { return calls_summary(store_.reader(), search); });
}

// The reads count in C++ what their plain SQL counted, in ranges of an index; on a store with every
// kind of trace, equal totals and equally late calls, they must give the same bytes whatever the
// ranges' size and whichever walk the search takes, and a value that only another writer of the file
// would store must make the C++ step aside rather than count it differently.
TEST(CallTallies, GiveWhatThePlainSqlGives) {
  testing::WrittenStore store;
  testing::write_varied_store(store, 400);
  sqlite::Connection connection = testing::connect(store.file());
  ASSERT_GT(testing::scalar(connection, "SELECT COUNT(*) FROM (SELECT SUM(duration) AS t FROM calls GROUP BY key "
                                        "HAVING COUNT(*) > 0) GROUP BY t HAVING COUNT(*) > 1"),
            0)
      << "no two keys with equal totals: the order of ties goes untested";
  // One search for each walk of detail/call_walk.hpp, and more.
  const std::vector<std::string> walks = {
      "system:sql",                                        // one system: calls_system alone
      "system:sql db:replica",                             // and calls_group, by key
      "system:sql op:select",                              // and the table
      "",                                                  // calls_group
      "op:get",                                            // calls_trace and the table
      "since:2024-06-10T06:13:20.100Z",                    // a window
      "system:sql until:2024-06-10T06:13:20.050Z service:shop"};
  std::vector<std::string> searches = walks;
  for (const char* more : {"system:redis", "system:cache", "system:http", "system:cache failed:false",
                           "system:sql *", "system:redis GET", "family:cache,sql", "service:billing", "db:replica",
                           "failed:true", "SELECT", "via:direct", "system:nothing", "since:2030-01-01"}) {
    searches.emplace_back(more);
  }
  // Each read as one range (with every kind of limit as written), and of the walks as ranges of one,
  // two and three index entries, with a percentile found by walks that narrow it; after an odd value,
  // ranges of two (where the tallies give up midway).
  const auto same = [&](const std::string& when) {
    const bool written = when == "as written";
    for (const std::string& search : searches) {
      SCOPED_TRACE(when + " / " + search);
      for (std::int64_t limit : written ? std::vector<std::int64_t>{100, 3, 0, -1} : std::vector<std::int64_t>{-1}) {
        EXPECT_TRUE(testing::same_answer(call_groups(store.reader(), search, limit),
                                         detail::call_groups_by_sql(store.reader(), search, limit)))
            << "limit " << limit;
      }
      const auto plain_summary = detail::calls_summary_by_sql(store.reader(), search);
      EXPECT_TRUE(testing::same_answer(calls_summary(store.reader(), search), plain_summary));
      if (std::find(walks.begin(), walks.end(), search) == walks.end()) continue;
      for (const std::int64_t entries : written ? std::vector<std::int64_t>{1, 2, 3} : std::vector<std::int64_t>{2}) {
        testing::ScopedRangePacing pacing(entries);
        const std::int64_t limit = written ? -1 : 5;
        EXPECT_TRUE(testing::same_answer(call_groups(store.reader(), search, limit),
                                         detail::call_groups_by_sql(store.reader(), search, limit)))
            << "ranges of " << entries;
        testing::ScopedMostCountedValues most(static_cast<std::size_t>(entries) + 3);
        EXPECT_TRUE(testing::same_answer(calls_summary(store.reader(), search), plain_summary))
            << "ranges of " << entries;
      }
    }
  };
  const testing::StoreChange odd[] = {
      // Ranges of traces are cut on the traces table's ids: calls of traces it lacks, before the
      // first and after the last, still count.
      {"calls whose trace is gone", "DELETE FROM traces WHERE id IN ('charge', 'v00399')"},
      {"a duration with a fraction", "UPDATE calls SET duration = 1500.5 WHERE rowid = (SELECT MAX(rowid) FROM calls)"},
      {"a hit of 1.0", "UPDATE calls SET hit = 1.0 WHERE family = 'cache'"},
      {"a blob origin", "UPDATE calls SET origin = X'00' WHERE rowid IN (SELECT rowid FROM calls WHERE origin IS NOT "
                        "NULL LIMIT 3)"},
      {"a start that is text", "UPDATE calls SET start = 'late' WHERE rowid = (SELECT MIN(rowid) FROM calls)"},
      {"durations summing past 64 bits", "UPDATE calls SET duration = 9223372036854775000 WHERE system = 'redis'"},
  };
  testing::after_each_change(connection, odd, same);
}

// The virtual machine steps of every statement that connections opened meanwhile run: the rows and
// index entries a read visits, give or take a constant factor.
class VisitedSteps {
 public:
  VisitedSteps() {
    steps = 0;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&watch));
  }
  VisitedSteps(const VisitedSteps&) = delete;
  VisitedSteps& operator=(const VisitedSteps&) = delete;
  ~VisitedSteps() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&watch)); }

  // The steps the read took.
  static std::int64_t of(const std::function<void()>& read) {
    const std::int64_t before = steps;
    read();
    return steps - before;
  }

 private:
  static int on_statement(unsigned type, void*, void* stmt, void*) {
    if (type == SQLITE_TRACE_PROFILE) {
      steps += sqlite3_stmt_status(static_cast<sqlite3_stmt*>(stmt), SQLITE_STMTSTATUS_VM_STEP, 0);
    }
    return 0;
  }
  static int watch(sqlite3* db, const char**, const void*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, &on_statement, nullptr);
    return SQLITE_OK;
  }
  static inline std::atomic<std::int64_t> steps{0};
};

// A since: or until: filter narrows what the reads walk to the calls of its window: a read of a
// window of a few traces visits a small share of what the same read visits without it.
TEST(CallWalks, ATimeWindowWalksOnlyItsCalls) {
  testing::WrittenStore store;
  testing::write_varied_store(store, 400);
  VisitedSteps visited;
  struct Case {
    const char* name;
    std::string window;
    std::function<void(const std::string& search)> read;
  };
  const auto summary = [&](const std::string& search) { ASSERT_TRUE(calls_summary(store.reader(), search)); };
  const auto groups = [&](const std::string& search) { ASSERT_TRUE(call_groups(store.reader(), search, 100)); };
  // The varied traces start 1 ms apart two by two from 06:13:20, the read corpus's calls a second on.
  const Case cases[] = {
      {"summary since the last ten traces", "since:2024-06-10T06:13:20.195Z", summary},
      {"summary until the first ten traces", "until:2024-06-10T06:13:20.005Z", summary},
      // Groups take each key's sample and origin from all its calls: only a window without calls
      // shows what the groups' own walk visits.
      {"groups of a window without calls", "since:2024-06-11", groups},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* system : {"system:sql ", ""}) {
      SCOPED_TRACE(system);
      const std::int64_t all = VisitedSteps::of([&] { c.read(system); });
      const std::int64_t windowed = VisitedSteps::of([&] { c.read(system + c.window); });
      EXPECT_LT(windowed * 5, all) << "all: " << all << ", window: " << windowed;
    }
  }
}

}  // namespace
}  // namespace qb::store
