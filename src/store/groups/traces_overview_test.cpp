/*
 * Checks traces_overview end to end on small stores, and keep_failing alone on rows built by hand.
 * A test joins the JSON documents of doc into one batch, writes it to a WrittenStore, reads it
 * back through overview, and then picks members with list, integer and names or compares compact
 * JSON text. Starts hang on the fixed time kTen and now is passed in, so expected values are
 * exact; only the since/until test uses the real clock. Start times matter beyond the series,
 * because they decide the order of rows that tie.
 */
#include "store/groups/traces_overview.hpp"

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
using Labels = std::vector<std::string>;

// Microseconds, the unit of the start and duration values and of now.
constexpr std::int64_t kMinute = 60'000'000;
// 2023-11-14T22:00:00Z, in microseconds.
constexpr std::int64_t kTen = 1'700'000'000'000'000 - 13 * kMinute - 20'000'000;

// attrs is the inside of a JSON object without its braces, such as "http.method":"GET"; the text
// goes in unescaped, so callers pass valid JSON members.
std::string doc(std::string_view id, std::string_view kind, std::string_view name, std::int64_t start,
                std::int64_t duration, std::string_view attrs = "", std::string_view status = "ok") {
  return fmt::format(R"({{"id":"{}","kind":"{}","name":"{}","start":{},"duration":{},"status":"{}",)"
                     R"("attrs":{{{}}}}})",
                     id, kind, name, start, duration, status, attrs);
}

std::string batch(const std::vector<std::string>& docs) { return fmt::format("[{}]", fmt::join(docs, ",")); }

// The overview, read with one range after reading it in ranges of one, two and three traces (the
// same answer, else a test failure).
json::Object overview(const WrittenStore& store, std::string_view search, std::string_view group,
                      std::int64_t now) {
  // The same now goes into every read: the series ends there, so a now taken anew for each read
  // would move the buckets between answers that must be equal.
  auto answer = testing::read_with_every_range_size(
      [&] { return traces_overview(store.reader(), search, 60, group, now); },
      [](const auto& read) { return testing::answer_text(read); });
  if (!answer) {
    ADD_FAILURE() << answer.error().text();
    return {};
  }
  return *answer;
}

// The reference points into answer, which must outlive it. The key must be present and hold an
// array, since neither pointer is checked.
const json::Array& list(const json::Object& answer, std::string_view key) { return *answer.find(key)->as_array(); }

std::int64_t integer(const json::Value& value, std::string_view key) { return *value.find(key)->as_int64(); }

// Labels rows as kind:name, such as task:job7, so that one comparison checks both which rows were
// kept and their order.
Labels names(const json::Array& rows) {
  Labels out;
  for (const json::Value& row : rows) out.push_back(*row.find("kind")->as_string() + ":" + *row.find("name")->as_string());
  return out;
}

TEST(TracesOverview, SeriesRunsFromTheOldestTraceToNow) {
  WrittenStore store;
  store.write(batch({doc("A", "http", "a", kTen, 10), doc("B", "http", "b", kTen + 10 * kMinute, 20),
                     doc("C", "task", "c", kTen + 30 * kMinute, 30)}));
  const std::int64_t now = kTen + 60 * kMinute;
  const json::Object answer = overview(store, "", "operation", now);
  const json::Array& series = list(answer, "series");
  ASSERT_EQ(series.size(), 60u);
  // The hour is 3,600,000,000 µs, so a bucket is 60,000,000 + 1 wide. The extra microsecond makes
  // 60 buckets end 60 µs after now, which leaves now itself inside the last one.
  const std::int64_t width = (now - kTen) / 60 + 1;
  EXPECT_EQ(integer(series.front(), "start"), kTen);
  EXPECT_EQ(integer(series.front(), "end"), kTen + width);
  EXPECT_EQ(integer(series.back(), "end"), kTen + 60 * width);
  EXPECT_EQ(integer(*answer.find("summary"), "calls"), 3);
  EXPECT_EQ(json::to_compact(*answer.find("slow_threshold")), "500000");
}

TEST(TracesOverview, SinceAndUntilOfTheSearchBoundTheSeries) {
  // since:15m is compiled against the clock, so these traces are recent.
  const std::int64_t now = now_micros();
  WrittenStore store;
  store.write(batch({doc("A", "http", "a", now - 5 * kMinute, 10), doc("B", "http", "b", now - kMinute, 20)}));

  const json::Object since = overview(store, "since:15m", "operation", now);
  const json::Array& series = list(since, "series");
  ASSERT_EQ(series.size(), 60u);
  EXPECT_EQ(integer(series.front(), "start"), now - 15 * kMinute);
  // 15 minutes over 60 buckets is 15 seconds, plus the one microsecond.
  EXPECT_EQ(integer(series.front(), "end"), now - 15 * kMinute + 15 * kMinute / 60 + 1);
  EXPECT_EQ(integer(*since.find("summary"), "calls"), 2);

  // The until time cuts off B, one minute old, and shortens the range to 12 minutes, so a bucket
  // is 12,000,001 µs wide. A, five minutes old, stays.
  const json::Object until = overview(store, "since:15m until:3m", "operation", now);
  const json::Array& bounded = list(until, "series");
  ASSERT_EQ(bounded.size(), 60u);
  EXPECT_EQ(integer(bounded.front(), "start"), now - 15 * kMinute);
  EXPECT_EQ(integer(bounded.front(), "end"), now - 15 * kMinute + 12 * kMinute / 60 + 1);
  EXPECT_EQ(integer(*until.find("summary"), "calls"), 1);

  // Nothing matches, but the range is given: empty buckets from since to now.
  const json::Object none = overview(store, "since:15m kind:rpc", "operation", now);
  EXPECT_EQ(list(none, "series").size(), 60u);
  EXPECT_TRUE(none.find("summary")->is_null());
  // The histogram stays empty although the series has its buckets: a since time gives a range of
  // time but no durations.
  EXPECT_TRUE(list(none, "histogram").empty());
}

TEST(TracesOverview, FailingAndSlowestOperations) {
  // "quiet" first (oldest), never failing; job1 to job7 have 1 to 7 errors and p95 1 to 7 ms.
  std::vector<std::string> docs = {doc("Q", "task", "quiet", kTen, 7000)};
  // Job k gets k failing traces of k ms each. Starts step by 100 per job and by 1 within it, so
  // the jobs never interleave and quiet stays the oldest.
  for (int k = 1; k <= 7; ++k) {
    for (int i = 0; i < k; ++i) {
      docs.push_back(doc(fmt::format("J{}_{}", k, i), "task", fmt::format("job{}", k), kTen + k * 100 + i, k * 1000,
                         "", "error"));
    }
  }
  WrittenStore store;
  store.write(batch(docs));
  const json::Object answer = overview(store, "", "operation", kTen + kMinute);
  // Seven jobs fail but six rows are kept, so job1 with its single error drops out; quiet has no
  // errors and cannot appear.
  EXPECT_EQ(names(list(answer, "failing")),
            (Labels{"task:job7", "task:job6", "task:job5", "task:job4", "task:job3", "task:job2"}));
  EXPECT_EQ(integer(list(answer, "failing").front(), "errors"), 7);
  // Equal p95: the operation whose oldest trace is older comes first.
  EXPECT_EQ(names(list(answer, "slowest")),
            (Labels{"task:quiet", "task:job7", "task:job6", "task:job5", "task:job4", "task:job3"}));
  // Errors are 1 + 2 + ... + 7 = 28, and quiet makes 29 calls. The nearest rank is ceil(29 * 0.95)
  // = 28; the 21 traces of job1 to job6 sort first, so rank 28 falls among the eight of 7000 µs.
  // None reaches the slow threshold.
  EXPECT_EQ(json::to_compact(list(answer, "kinds")), R"([{"calls":29,"errors":28,"kind":"task","p95":7000,"slow":0}])");
}

TEST(TracesOverview, GroupsByEndpointOrByNameAndListsKindsInByteOrder) {
  WrittenStore store;
  // T has a route and a method but is a task, so it keeps its name as label. H1 and H2 differ in
  // name but share GET /a, and H3 has no route, so it falls back to its name. H1 has status ok yet
  // counts as an error through its status code 500.
  store.write(batch({
      doc("W", "websocket", "chat", kTen, 5, R"("code.view":"chat.Consumer")"),
      doc("T", "task", "t", kTen + 1, 700000, R"("http.route":"/x","http.method":"GET")"),
      doc("H1", "http", "GET /a", kTen + 2, 20, R"("http.method":"GET","http.route":"/a","http.status_code":500)"),
      doc("H2", "http", "list a", kTen + 3, 10, R"("http.method":"GET","http.route":"/a")"),
      doc("H3", "http", "health", kTen + 4, 1, R"("http.method":"GET")"),
  }));
  const std::int64_t now = kTen + kMinute;
  const json::Object by_endpoint = overview(store, "", "endpoint", now);
  // GET /a holds durations 10 and 20; the nearest rank of two is ceil(1.9) = 2, hence p95 20. T
  // alone exceeds 500000 and counts as slow.
  EXPECT_EQ(json::to_compact(list(by_endpoint, "slowest")),
            R"([{"calls":1,"errors":0,"kind":"task","method":null,"name":"t","p95":700000,"route":null,"slow":1,)"
            R"("view":null},)"
            R"({"calls":2,"errors":1,"kind":"http","method":"GET","name":"GET /a","p95":20,"route":"/a","slow":0,)"
            R"("view":null},)"
            R"({"calls":1,"errors":0,"kind":"websocket","method":null,"name":"chat","p95":5,"route":null,"slow":0,)"
            R"("view":"chat.Consumer"},)"
            R"({"calls":1,"errors":0,"kind":"http","method":"GET","name":"health","p95":1,"route":null,"slow":0,)"
            R"("view":null}])");
  EXPECT_EQ(names(list(by_endpoint, "failing")), Labels{"http:GET /a"});
  EXPECT_EQ(json::to_compact(list(by_endpoint, "kinds")),
            R"([{"calls":3,"errors":1,"kind":"http","p95":20,"slow":0},)"
            R"({"calls":1,"errors":0,"kind":"task","p95":700000,"slow":1},)"
            R"({"calls":1,"errors":0,"kind":"websocket","p95":5,"slow":0}])");

  for (const char* group : {"operation", "anything else"}) {
    SCOPED_TRACE(group);
    // By name, H1 and H2 are separate rows with p95 20 and 10, so the websocket trace at 5 now
    // comes after both.
    EXPECT_EQ(names(list(overview(store, "", group, now), "slowest")),
              (Labels{"task:t", "http:GET /a", "http:list a", "websocket:chat", "http:health"}));
  }
}

TEST(TracesOverview, EmptyStoreAndRefusedSearch) {
  WrittenStore store;
  EXPECT_EQ(json::to_compact(overview(store, "", "operation", kTen)),
            R"({"failing":[],"histogram":[],"kinds":[],"series":[],"slow_threshold":500000,"slowest":[],)"
            R"("summary":null})");

  testing::TempDir dir;
  // No store exists at this path, so a search error here proves that the search compiles before
  // the store is opened.
  const StoreReader absent(dir.path() / "traces.v19.sqlite3");
  auto refused = traces_overview(absent, "route>/a", 60, "operation", kTen);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StoreError::Kind::kSearch);
  EXPECT_EQ(refused.error().message, "route supports only : and !=");
  // The refused read must not leave a new database file behind either.
  EXPECT_FALSE(std::filesystem::exists(absent.path()));
}

TEST(KeepFailing, KeepsRowsWithANonZeroIntegerErrorCount) {
  // Row 3 stays without an errors member and row 2 holds a double; neither counts as a non-zero
  // integer. The negative count of row 4 does, since the test is for non-zero, not for positive.
  std::vector<json::Object> rows(5);
  rows[0].set("errors", std::int64_t{2});
  rows[1].set("errors", std::int64_t{0});
  rows[2].set("errors", 1.0);
  rows[4].set("errors", std::int64_t{-1});
  const std::vector<json::Object> kept = keep_failing(rows);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], rows[0]);
  EXPECT_EQ(kept[1], rows[4]);
}

}  // namespace
}  // namespace qb::store
