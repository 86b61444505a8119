#include "store/read/list_traces.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "json/writer.hpp"
#include "store/read/written_store.hpp"
#include "store/testing/range_pacing.hpp"
#include "store/testing/statement_count.hpp"
#include "store/testing/varied_store.hpp"

namespace qb::store {
namespace {

using testing::WrittenStore;

// One request trace; `attrs` are the members of its "attrs" object.
std::string request(std::string_view id, std::int64_t start, std::string_view name, std::string_view attrs,
                    std::string_view kind = "http") {
  return fmt::format(R"({{"id":"{}","kind":"{}","name":"{}","start":{},"duration":1000,"attrs":{{{}}}}})", id, kind,
                     name, start, attrs);
}

std::vector<std::string> ids_of(const std::vector<RowObject>& rows) {
  std::vector<std::string> ids;
  for (const RowObject& row : rows) ids.push_back(*row.find("id")->as_string());
  return ids;
}

using Ids = std::vector<std::string>;

// Five traces a millisecond apart, each a different kind of work.
class ListTraces : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.write(fmt::format(
        "[{},{},{},{},{}]",
        request("T1", 1000, "GET /orders/{id}",
                R"("http.method":"GET","http.route":"/orders/{id}","http.path":"/orders/1","http.status_code":200)"),
        request("T2", 2000, "POST /orders/{id}/checkout",
                R"("http.method":"POST","http.route":"/orders/{id}/checkout","http.path":"/orders/2/checkout",)"
                R"("http.status_code":500)"),
        request("T3", 3000, "GET /users",
                R"("http.method":"GET","http.route":"/users","http.path":"/users","http.status_code":200)"),
        request("T4", 4000, "send_invoice", R"("task.state":"SUCCESS")", "task"),
        request("T5", 5000, "GET /orders",
                R"("http.method":"GET","http.route":"/orders","http.path":"/orders","http.status_code":404)")));
  }
  WrittenStore store_;
};

TEST_F(ListTraces, SearchNarrowsTheListNewestFirst) {
  struct Case {
    const char* search;
    Ids ids;
  };
  const Case cases[] = {
      {"", {"T5", "T4", "T3", "T2", "T1"}},
      {"route:/orders/*", {"T2", "T1"}},
      {"checkout", {"T2"}},
      {"orders", {"T5", "T2", "T1"}},
      {"status>=500", {"T2"}},
      {"method:get", {"T5", "T3", "T1"}},
      {"kind:task", {"T4"}},
      {"route:/orders/* status!=500", {"T1"}},
      {"orders status:404", {"T5"}},
      {"route:/nowhere", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.search);
    auto page = list_traces(store_.reader(), c.search, 10, std::nullopt);
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(ids_of(page->rows), c.ids);
    EXPECT_FALSE(page->next);
  }
}

TEST_F(ListTraces, PagesFollowTheCursor) {
  struct Case {
    const char* name;
    std::int64_t limit;
    std::optional<std::int64_t> before;
    Ids ids;
    std::optional<std::int64_t> next;
  };
  const Case cases[] = {
      {"limit equal to the matches: no next", 5, std::nullopt, {"T5", "T4", "T3", "T2", "T1"}, std::nullopt},
      {"one more match than the limit", 4, std::nullopt, {"T5", "T4", "T3", "T2"}, 2000},
      {"first page of two", 2, std::nullopt, {"T5", "T4"}, 4000},
      {"second page from its cursor", 2, 4000, {"T3", "T2"}, 2000},
      {"last page", 2, 2000, {"T1"}, std::nullopt},
      {"before is strict", 10, 3000, {"T2", "T1"}, std::nullopt},
      {"before the oldest", 10, 1000, {}, std::nullopt},
      {"a limit below 1 is an empty page", -3, std::nullopt, {}, std::nullopt},
      {"limit 0", 0, std::nullopt, {}, std::nullopt},
      {"the largest limit does not overflow", std::numeric_limits<std::int64_t>::max(), std::nullopt,
       {"T5", "T4", "T3", "T2", "T1"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = list_traces(store_.reader(), "", c.limit, c.before);
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(ids_of(page->rows), c.ids);
    EXPECT_EQ(page->next, c.next);
  }
}

TEST_F(ListTraces, CursorCombinesWithTheSearch) {
  auto first = list_traces(store_.reader(), "method:GET", 2, std::nullopt);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(ids_of(first->rows), (Ids{"T5", "T3"}));
  ASSERT_EQ(first->next, 3000);
  auto second = list_traces(store_.reader(), "method:GET", 2, first->next);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(ids_of(second->rows), (Ids{"T1"}));
  EXPECT_FALSE(second->next);
}

// The traces that started after a time, for a caller that waits for new ones: the others are not
// read, in one statement or in ranges.
TEST_F(ListTraces, AfterKeepsOnlyTheTracesThatStartedLater) {
  struct Case {
    const char* search;
    std::int64_t after;
    Ids ids;
  };
  const Case cases[] = {
      {"", 2500, {"T5", "T4", "T3"}},
      {"", 2000, {"T5", "T4", "T3"}},
      {"method:GET", 1000, {"T5", "T3"}},
      {"since:1970-01-01T00:00:00.004Z", 1000, {"T5", "T4"}},
      {"", 5000, {}},
      {"", std::numeric_limits<std::int64_t>::max(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} after {}", c.search, c.after));
    const auto ids = [&] {
      auto page = list_traces_after(store_.reader(), c.search, 10, c.after);
      return page ? fmt::format("{}", fmt::join(ids_of(page->rows), " ")) : page.error().text();
    };
    EXPECT_EQ(ids(), fmt::format("{}", fmt::join(c.ids, " ")));
    EXPECT_TRUE(testing::same_in_ranges(ids));
  }
}

// Paging by start time skips a trace that shares the boundary's start and fell off the page: kept
// as it is, since callers pass only the start back.
TEST(ListTracesPaging, TraceSharingTheBoundaryStartIsOnNeitherPage) {
  WrittenStore store;
  store.write(fmt::format("[{},{},{},{}]", request("A", 1000, "a", ""), request("B", 3000, "b", ""),
                          request("C", 3000, "c", ""), request("D", 4000, "d", "")));
  auto first = list_traces(store.reader(), "", 2, std::nullopt);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->next, 3000);
  auto second = list_traces(store.reader(), "", 2, first->next);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(ids_of(second->rows), (Ids{"A"}));
  std::set<std::string> seen;
  for (const auto& id : ids_of(first->rows)) seen.insert(id);
  for (const auto& id : ids_of(second->rows)) seen.insert(id);
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen.contains("D"));
  EXPECT_NE(seen.contains("B"), seen.contains("C"));  // one of the two was on the first page
}

// Traces of one start come in the order they were stored, with or without a search, whichever index
// SQLite walks (traces_start for none, traces_kind for a kind): the list does not reorder them.
TEST(ListTracesPaging, TracesOfOneStartKeepTheOrderTheyWereStoredIn) {
  WrittenStore store;
  store.write(fmt::format("[{},{},{},{}]", request("M", 3000, "m", ""), request("A", 3000, "a", ""),
                          request("Z", 3000, "z", ""), request("B", 1000, "b", "")));
  for (const char* search : {"", "kind:http"}) {
    SCOPED_TRACE(search);
    auto page = list_traces(store.reader(), search, 10, std::nullopt);
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(ids_of(page->rows), (Ids{"M", "A", "Z", "B"}));
  }
}

TEST(ListTracesRows, RowHasTheListShapeWithListsSplit) {
  WrittenStore store;
  store.write(
      R"([{"id":"R1","kind":"http","name":"GET /orders/{id}","start":1000,"duration":250000,)"
      R"("attrs":{"http.method":"GET","http.route":"/orders/{id}","http.path":"/orders/1","http.status_code":200,)"
      R"("code.view":"shop.views.order","user.id":7,"htmx.request":true},)"
      R"("spans":[{"id":"s1","kind":"sql","name":"SELECT orders","start":1001,"duration":150000,)"
      R"("attrs":{"db.statement":"SELECT * FROM orders WHERE id = %s","code.origin":"shop/views.py:41"}},)"
      R"({"id":"s2","kind":"sql","name":"SELECT items","start":1002,"duration":2000,)"
      R"("attrs":{"db.statement":"SELECT * FROM items","db.alias":"replica"}},)"
      R"({"id":"s3","kind":"cache","name":"get","start":1003,"attrs":{"cache.alias":"sessions"}}],)"
      R"("logs":[{"time":1004,"level":"info","logger":"shop","message":"hello"}]},)"
      R"({"id":"R2","kind":"task","name":"send_invoice","start":2000,"status":"error"}])");
  auto page = list_traces(store.reader(), "", 10, std::nullopt);
  ASSERT_TRUE(page) << page.error().text();
  ASSERT_EQ(page->rows.size(), 2u);
  EXPECT_EQ(json::to_compact(page->rows[1]),
            R"({"cache_aliases":["sessions"],"db_aliases":["default","replica"],"db_time":152000,"duration":250000,)"
            R"("errors":0,"htmx":"request","http_status":200,"id":"R1","issue_kinds":["slow-sql"],"issues":1,)"
            R"("kind":"http","logs":1,"mails":0,"method":"GET","name":"GET /orders/{id}","path":"/orders/1",)"
            R"("queries":2,"route":"/orders/{id}","start":1000,"status":"ok","task_state":null,"user_id":"7",)"
            R"("view":"shop.views.order"})");
  EXPECT_EQ(json::to_compact(page->rows[0]),
            R"({"cache_aliases":[],"db_aliases":[],"db_time":0,"duration":0,"errors":0,"htmx":null,)"
            R"("http_status":null,"id":"R2","issue_kinds":[],"issues":0,"kind":"task","logs":0,"mails":0,)"
            R"("method":null,"name":"send_invoice","path":null,"queries":0,"route":null,"start":2000,)"
            R"("status":"error","task_state":null,"user_id":null,"view":null})");
}

TEST(ListTracesErrors, BadSearchIsReportedBeforeTheStoreIsTouched) {
  testing::TempDir dir;
  // A store that cannot even be opened: its directory does not exist.
  const StoreReader unreachable(dir.path() / "missing" / "traces.v19.sqlite3");

  auto bad = list_traces(unreachable, "since:soon", 10, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, StoreError::Kind::kSearch);
  EXPECT_EQ(bad.error().message, "since expects a time like 15m, 2h, 1d or 2026-10-07T13:30, got 'soon'");

  auto unknown = list_traces(unreachable, "colour:red", 10, std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, StoreError::Kind::kSearch);
  EXPECT_TRUE(unknown.error().message.starts_with("Unknown filter 'colour'. Use one of: cache, call,"))
      << unknown.error().message;

  auto good = list_traces(unreachable, "route:/orders/*", 10, std::nullopt);
  ASSERT_FALSE(good);
  EXPECT_EQ(good.error().kind, StoreError::Kind::kSqlite);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

TEST(ListTracesErrors, FileWithoutTheSchemaFailsWithNoSuchTable) {
  testing::TempDir dir;
  const StoreReader empty(dir.path() / "traces.v19.sqlite3");
  auto page = list_traces(empty, "", 10, std::nullopt);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().kind, StoreError::Kind::kSqlite);
  EXPECT_NE(page.error().message.find("no such table: traces"), std::string::npos) << page.error().text();
  auto rows = trace_rows(empty, {}, 10);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().kind, StoreError::Kind::kSqlite);
}

// A file that is not a store fails the read's first statement, with SQLite's message, and is left
// as it was: opening a reader writes nothing to the file.
TEST(ListTracesErrors, FileThatIsNotAStoreFailsAtTheReadAndIsLeftAlone) {
  testing::TempDir dir;
  const std::filesystem::path file = dir.path() / "traces.v19.sqlite3";
  const std::string garbage(8192, 'x');
  std::ofstream(file, std::ios::binary) << garbage;
  auto page = list_traces(StoreReader(file), "nosuchword", 10, std::nullopt);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().kind, StoreError::Kind::kSqlite);
  EXPECT_EQ(page.error().code, SQLITE_NOTADB) << page.error().text();
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);
}

// Reads over hundreds of rows while the writer commits batches and rotation deletes the oldest
// traces. In one range (one statement) a read sees one state of the store: the newest kKept traces
// of the batches committed so far, newest first, none missing, none twice. In many ranges each
// range sees the store as of its own start: the rows are still the newest traces of one moment,
// whole batches, newest first, none missing between two and none twice, but rotation may have
// taken the oldest of them before their range was read.
TEST(ListTracesWhileWriting, EachRangeSeesOneStateOfTheStore) {
  constexpr int kKept = 300;
  constexpr int kBatch = 30;  // rotation prunes every tenth of the limit, so after every batch
  WrittenStore store;
  store.store().set_max_traces(kKept);
  const std::string pad(2000, 'p');  // some 4 KiB a row with the document: one row a page
  auto batch = [&](int first) {
    std::string payload = "[";
    for (int n = first; n < first + kBatch; ++n) {
      if (n != first) payload += ',';
      payload += request(fmt::format("W{:06}", n), 1000 * (n + 1), fmt::format("GET /items/{}", n),
                         fmt::format(R"("http.method":"GET","http.path":"/items/{}","pad":"{}")", n, pad));
    }
    return payload + "]";
  };
  int written = 0;
  for (; written < kKept; written += kBatch) store.write(batch(written));

  std::atomic<bool> stop{false};
  std::atomic<int> committed{written};
  std::thread writer([&] {
    for (int first = written; !stop; first += kBatch) {
      store.write(batch(first));
      committed = first + kBatch;
    }
  });
  for (const std::int64_t entries : {std::int64_t{1} << 30, std::int64_t{16}}) {
    SCOPED_TRACE(entries);
    testing::ScopedRangePacing pacing(entries);
    for (int i = 0; i < 8; ++i) {
      const int before = committed;
      auto page = list_traces(store.reader(), "items", kKept * 2, std::nullopt);
      const int after = committed;
      ASSERT_TRUE(page) << page.error().text();
      ASSERT_LE(page->rows.size(), static_cast<std::size_t>(kKept));
      if (entries > kKept) {
        ASSERT_EQ(page->rows.size(), static_cast<std::size_t>(kKept));
      }
      ASSERT_FALSE(page->rows.empty());
      const std::string newest = *page->rows.front().find("id")->as_string();
      const int top = std::stoi(newest.substr(1));
      EXPECT_EQ((top + 1) % kBatch, 0) << newest;  // whole batches only
      EXPECT_GE(top + 1, before);
      EXPECT_LE(top + 1, after + kBatch);  // a batch may commit between the read and `committed`
      for (std::size_t k = 0; k < page->rows.size(); ++k) {
        ASSERT_EQ(*page->rows[k].find("id")->as_string(), fmt::format("W{:06}", top - static_cast<int>(k)));
      }
      auto miss = list_traces(store.reader(), "nosuchword", 50, std::nullopt);
      ASSERT_TRUE(miss) << miss.error().text();
      EXPECT_TRUE(miss->rows.empty());
    }
  }
  stop = true;
  writer.join();
}

// On a store with every kind of trace, every page of a search and the pages after it by their next
// are the same read in ranges of any size as in the one statement: searches that an index answers,
// that few traces meet, that narrow the time, and one of nothing. The ranges read traces_kind, one
// run of each kind, unless the store has too many kinds, one that is not text, or no traces_kind.
TEST(ListTracesInRanges, EveryPageIsTheOneStatementsPage) {
  WrittenStore store;
  testing::write_varied_store(store, 120);
  sqlite::Connection connection = testing::connect(store.file());
  const char* searches[] = {"",
                            "kind:http",
                            "route:/cart",
                            "service:billing",
                            "status>=500",
                            "user:nobody",
                            "orders",
                            "since:2024-06-10T06:13:20.020Z",
                            "until:2024-06-10T06:13:20.031Z kind:http",
                            "since:2024-06-10T06:13:20.010Z until:2024-06-10T06:13:20.050Z method:POST"};
  const auto same = [&](const std::string& when) {
    testing::StatementCount kind_seeks("SELECT kind FROM traces INDEXED BY traces_kind");
    for (const char* search : searches) {
      SCOPED_TRACE(fmt::format("{} / {}", when, search));
      EXPECT_TRUE(testing::same_in_ranges([&] {
        return testing::every_page([&](std::optional<std::int64_t> before) {
          return list_traces(store.reader(), search, 9, before);
        });
      }));
    }
    if (when == "as written") {
      EXPECT_GT(kind_seeks.count(), 0) << "the ranges never read traces_kind";
    }
  };
  const testing::StoreChange changes[] = {
      {"more kinds than a range seeks", "UPDATE traces SET kind = 'kind' || (rowid % 70) WHERE rowid % 2 = 0"},
      {"few kinds again", "UPDATE traces SET kind = 'http' WHERE kind LIKE 'kind%'"},
      {"a kind that is a blob", "UPDATE traces SET kind = CAST('task' AS BLOB) WHERE id = 'v00017'"},
      {"no traces_kind", "DROP INDEX traces_kind"},
  };
  testing::after_each_change(connection, changes, same);
}

// A search for a time walks the index only over that time: with ranges of one start, one boundary
// search for each start within it and one that finds the end, however many traces lie outside.
TEST(ListTracesInRanges, ATimeFilterWalksOnlyItsTimes) {
  WrittenStore store;
  testing::write_varied_store(store, 120);  // two traces a millisecond from 06:13:20Z on
  sqlite::Connection connection = testing::connect(store.file());
  constexpr std::int64_t kMs = 1000;
  struct Case {
    const char* search;
    std::int64_t from;  // the times searched, [from, to)
    std::int64_t to;
  };
  const Case cases[] = {
      {"user:nobody", 0, std::numeric_limits<std::int64_t>::max()},
      {"since:2024-06-10T06:13:20.050Z user:nobody", testing::kVariedT0 + 50 * kMs,
       std::numeric_limits<std::int64_t>::max()},
      {"until:2024-06-10T06:13:20.005Z user:nobody", 0, testing::kVariedT0 + 5 * kMs},
      {"since:2024-06-10T06:13:20.010Z until:2024-06-10T06:13:20.013Z user:nobody", testing::kVariedT0 + 10 * kMs,
       testing::kVariedT0 + 13 * kMs},
  };
  testing::ScopedRangePacing pacing(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.search);
    const std::int64_t starts = testing::scalar(
        connection,
        fmt::format("SELECT COUNT(DISTINCT start) FROM traces WHERE start >= {} AND start < {}", c.from, c.to));
    testing::StatementCount searches("SELECT start FROM traces INDEXED BY traces_start");
    auto page = list_traces(store.reader(), c.search, 10, std::nullopt);
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_TRUE(page->rows.empty());
    EXPECT_EQ(searches.count(), starts + 1);
  }
}

TEST_F(ListTraces, TraceRowsByIdsAreNewestFirstEachOnce) {
  struct Case {
    const char* name;
    Ids ids;
    std::int64_t limit;
    Ids want;
  };
  const Case cases[] = {
      {"no ids: the newest of the store", {}, 2, {"T5", "T4"}},
      {"ordered by start, not by the ids", {"T1", "T3", "T2"}, 10, {"T3", "T2", "T1"}},
      {"unknown ids left out", {"T2", "nope", "T4"}, 10, {"T4", "T2"}},
      {"an id given twice comes once", {"T3", "T3"}, 10, {"T3"}},
      {"the limit itself, not one more", {"T1", "T2", "T3"}, 2, {"T3", "T2"}},
      {"only unknown ids", {"x", "y"}, 10, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = trace_rows(store_.reader(), c.ids, c.limit);
    ASSERT_TRUE(rows) << rows.error().text();
    EXPECT_EQ(ids_of(*rows), c.want);
    for (const RowObject& row : *rows) ASSERT_NE(row.find("issue_kinds")->as_array(), nullptr);
  }
}

TEST_F(ListTraces, IdsAreBoundNotSpliced) {
  const Ids hostile = {"T1') OR 1=1 --", "T2\" OR \"1\"=\"1", "T3\"]", "\\", std::string("T4\0", 3), "%00"};
  auto rows = trace_rows(store_.reader(), hostile, 10);
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_TRUE(rows->empty());
  // Ids with quotes, backslashes, control and non-ASCII characters are matched exactly.
  const std::string odd = R"(Q\"\\\t\u00e9\u2028)";  // JSON text of Q " \ tab é and a line separator
  store_.write("[" + request(odd, 6000, "GET /odd", "") + "]");
  rows = trace_rows(store_.reader(), Ids{"Q\"\\\t\xc3\xa9\xe2\x80\xa8", "T1"}, 10);
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_EQ(ids_of(*rows), (Ids{"Q\"\\\t\xc3\xa9\xe2\x80\xa8", "T1"}));
}

// Past SQLite's limit on bound parameters (32,766): the ids are not one parameter each, and the
// newest come first across all of them; no more than the limit of rows is kept at any time.
TEST_F(ListTraces, TraceRowsTakeAnyNumberOfIds) {
  const auto id_at = [](std::size_t i) { return fmt::format("01HZX3K9Q7M2N4P5R6S{:07d}", i); };
  // Stored traces whose ids fall far apart among the requested ones.
  store_.write(fmt::format("[{},{},{}]", request(id_at(0), 1500, "GET /a", ""), request(id_at(15'000), 6000, "GET /b", ""),
                           request(id_at(39'999), 3500, "GET /c", "")));
  struct Case {
    std::size_t count;
    std::int64_t limit;
    Ids want;
  };
  const Case cases[] = {
      {600, 500, {"T4", "T2", id_at(0)}},
      {40'000, 500, {id_at(15'000), "T4", id_at(39'999), "T2", id_at(0)}},
      {40'000, 3, {id_at(15'000), "T4", id_at(39'999)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    Ids ids;
    for (std::size_t i = 0; i < c.count; ++i) ids.push_back(id_at(i));
    ids.insert(ids.begin() + static_cast<std::ptrdiff_t>(c.count / 2), "T2");
    ids.push_back("T4");
    ids.push_back(id_at(0));  // twice
    auto rows = trace_rows(store_.reader(), ids, c.limit);
    ASSERT_TRUE(rows) << rows.error().text();
    EXPECT_EQ(ids_of(*rows), c.want);
  }

  // Traces of one start come by id, whichever statements of ids found them.
  store_.write(fmt::format("[{},{},{}]", request(id_at(39'000), 7000, "GET /d", ""),
                           request(id_at(100), 7000, "GET /e", ""), request(id_at(20'000), 7000, "GET /f", "")));
  Ids ids;
  for (std::size_t i = 40'000; i-- > 0;) ids.push_back(id_at(i));
  for (const std::int64_t limit : {2, 4, -1}) {
    SCOPED_TRACE(limit);
    auto rows = trace_rows(store_.reader(), ids, limit);
    ASSERT_TRUE(rows) << rows.error().text();
    const Ids newest = {id_at(100), id_at(20'000), id_at(39'000), id_at(15'000)};
    const Ids got = ids_of(*rows);
    EXPECT_EQ(Ids(got.begin(), got.begin() + std::min<std::ptrdiff_t>(got.size(), 4)),
              Ids(newest.begin(), newest.begin() + (limit < 0 ? 4 : limit)));
  }
}

}  // namespace
}  // namespace qb::store
