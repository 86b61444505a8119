/*
 * Tests the reads behind the issue list and the issue detail against stores written through the
 * same writer the program uses. Small helpers build request documents as JSON; writing a batch of
 * them raises the issues, and a test then looks up an issue's fingerprint by the table in its
 * title. The small fixtures check exact rows, labels, buckets, limits and error kinds. The last
 * two tests take a larger mixed store, damage it step by step, and after each step compare the
 * reads with plain SQL versions of themselves and with the same reads done in ranges.
 */
#include "store/read/issue_reads.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "json/writer.hpp"
#include "store/read/detail/plain_sql_reads.hpp"
#include "store/read/written_store.hpp"
#include "store/testing/statement_count.hpp"
#include "store/testing/varied_store.hpp"

namespace qb::store {
namespace {

using testing::WrittenStore;
using Texts = std::vector<std::string>;

// 2024-06-10T06:13:20Z, in microseconds.
constexpr std::int64_t kT0 = 1'718'000'000'000'000;
constexpr std::int64_t kSecond = 1'000'000;

// A request whose one query on `table` is slow enough (150 ms) to raise the slow-sql issue of that
// table (the SDK's statement fingerprint tells the tables apart); `http` holds extra members of its
// "attrs".
std::string slow_request(std::string_view id, std::int64_t start, std::string_view table, std::string_view http,
                         std::int64_t duration = 200000) {
  // Doubled braces are literal ones to fmt, so the nine arguments fill only the single pairs.
  // `http` lands between the braces of "attrs" as it stands, so it must be a list of JSON members
  // without outer braces. The span starts 1 µs after its request and lasts 150000 µs, which fits
  // inside the default duration of 200000.
  return fmt::format(
      R"({{"id":"{}","kind":"http","name":"GET /{}","start":{},"duration":{},"attrs":{{{}}},)"
      R"("spans":[{{"id":"s1","kind":"sql","name":"SELECT {}","start":{},"duration":150000,)"
      R"("attrs":{{"db.statement":"SELECT * FROM {} WHERE id = %s","db.fingerprint":"SELECT * FROM {} WHERE id = ?",)"
      R"("code.origin":"shop/views.py:41"}}}}]}})",
      id, table, start, duration, http, table, start + 1, table, table);
}

// Has no spans, so no query in it can raise a slow-sql issue. It serves as other work that the
// issue reads have to leave out.
std::string quiet_request(std::string_view id, std::int64_t start) {
  return fmt::format(R"({{"id":"{}","kind":"http","name":"GET /health","start":{},"duration":10}})", id, start);
}

// The writer takes a JSON array, so the documents are joined by commas inside one pair of
// brackets; no documents give "[]".
std::string batch(const std::vector<std::string>& docs) { return fmt::format("[{}]", fmt::join(docs, ",")); }

// Finds the issue by the end of its title: for "orders" the pattern '%SELECT orders' matches "Slow
// query: 150 ms · SELECT orders" whatever duration comes before it. `table` goes into the SQL text
// unescaped, so it has to be a plain name without quotes or LIKE wildcards.
std::string fingerprint_of(const WrittenStore& store, std::string_view table) {
  sqlite::Connection connection = testing::connect(store.file());
  const Texts found =
      testing::column(connection, fmt::format("SELECT fingerprint FROM issues WHERE title LIKE '%SELECT {}'", table));
  // A fatal ASSERT cannot be used in a function that returns a value, so this records the failure
  // with the issues that are there and returns an empty fingerprint. The calling test carries on
  // with it.
  if (found.size() != 1) {
    ADD_FAILURE() << "expected one issue on " << table << ", found " << found.size() << " in\n"
                  << testing::dump(connection, "SELECT kind, title FROM issues");
    return {};
  }
  return found[0];
}

// Accepts a null pointer, so the result of find() can be passed straight in: a missing member or
// one that is not an array fails the test and gives an empty list instead of a crash.
Texts texts_of(const json::Value* array) {
  Texts out;
  if (array == nullptr || array->as_array() == nullptr) {
    ADD_FAILURE() << "not an array";
    return out;
  }
  for (const json::Value& item : *array->as_array()) {
    // An item that is not a string appears as its compact JSON, so a wrong type shows up in the
    // failed comparison.
    out.push_back(item.as_string() != nullptr ? *item.as_string() : json::to_compact(item));
  }
  return out;
}

// Every row must hold `key` as a string, since both lookups are dereferenced unchecked; a null or
// a number there would crash the test rather than fail it.
Texts member_texts(const std::vector<RowObject>& rows, std::string_view key) {
  Texts out;
  for (const RowObject& row : rows) out.push_back(*row.find(key)->as_string());
  return out;
}

// The same for a JSON array of objects, such as the "traces" of a detail. The array itself must
// exist too.
Texts member_texts(const json::Value* array, std::string_view key) {
  Texts out;
  for (const json::Value& item : *array->as_array()) out.push_back(*item.find(key)->as_string());
  return out;
}

// Six traces give four labels: E1 and E2 share one endpoint, and E5 has no route and so adds none.
// "None /b" stands first because the order is that of the stored values, where null comes before
// any text; sorted as finished labels it would come after "DELETE /z" and "GET /a".
TEST(IssueEndpoints, OneLabelPerMethodAndRouteNullMethodFirst) {
  WrittenStore store;
  store.write(batch({
      slow_request("E1", kT0 + 1, "orders", R"("http.method":"GET","http.route":"/a")"),
      slow_request("E2", kT0 + 2, "orders", R"("http.method":"GET","http.route":"/a")"),
      slow_request("E3", kT0 + 3, "orders", R"("http.method":"POST","http.route":"/a")"),
      slow_request("E4", kT0 + 4, "orders", R"("http.route":"/b")"),
      slow_request("E5", kT0 + 5, "orders", R"("http.method":"GET")"),
      slow_request("E6", kT0 + 6, "orders", R"("http.method":"DELETE","http.route":"/z")"),
  }));
  const std::string fingerprint = fingerprint_of(store, "orders");
  const Texts want = {"None /b", "DELETE /z", "GET /a", "POST /a"};
  auto connection = open_reader(store.reader());
  ASSERT_TRUE(connection);
  auto labels = issue_endpoints(*connection, fingerprint);
  ASSERT_TRUE(labels) << labels.error().text();
  EXPECT_EQ(*labels, want);

  // The list and the detail give the same labels; the detail without a search makes them from the
  // rows it reads for its series, with a search it asks the store.
  auto issues = matching_issues(store.reader(), "", 10);
  ASSERT_TRUE(issues) << issues.error().text();
  ASSERT_EQ(issues->size(), 1u);
  EXPECT_EQ(texts_of((*issues)[0].find("endpoints")), want);
  for (const char* search : {"", "kind:http"}) {
    SCOPED_TRACE(search);
    // One bucket and one listed trace: the labels must still come from all six traces, not just
    // from the trace that the limit leaves in the list.
    auto detail = issue_detail(store.reader(), fingerprint, search, 1, 1);
    ASSERT_TRUE(detail) << detail.error().text();
    ASSERT_TRUE(detail->has_value());
    EXPECT_EQ(texts_of((*detail)->find("endpoints")), want);
  }

  // A fingerprint that no issue has is not an error here; it gives an empty list.
  auto none = issue_endpoints(*connection, "0000000000000000");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
}

// Checks the label text on hand-made rows, without a store. Null becomes the word None while an
// empty text stays empty, so the last case keeps its leading space and the two can be told apart.
TEST(IssueEndpoints, LabelTextsOfEachKindOfValue) {
  struct Case {
    const char* name;
    json::Value method;
    json::Value route;
    const char* label;
  };
  const Case cases[] = {
      {"texts", "GET", "/a", "GET /a"},
      {"null method", json::Value(), "/a", "None /a"},
      {"numbers in their JSON form", std::int64_t{7}, 2.5, "7 2.5"},
      {"empty text stays empty", "", "/a", " /a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RowObject row;
    row.set("method", c.method);
    row.set("route", c.route);
    EXPECT_EQ(endpoint_label(row), c.label);
  }
  // A column that is absent from the row reads the same as one that is null.
  EXPECT_EQ(map_text(RowObject(), "method"), "None");
}

class IssueReads : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two issues with different last sightings: orders at T0 + 2000 µs from A2, users at T0 + 3000
    // µs from B1. Users therefore lists first, and a time between the two separates them. Q1 is
    // the newest trace but belongs to neither issue.
    store_.write(batch({
        slow_request("A1", kT0 + 1000, "orders", R"("http.method":"GET","http.route":"/orders/{id}")"),
        slow_request("A2", kT0 + 2000, "orders", R"("http.method":"GET","http.route":"/orders/{id}")"),
        slow_request("B1", kT0 + 3000, "users", R"("http.method":"POST","http.route":"/users")"),
        quiet_request("Q1", kT0 + 4000),
    }));
    // Fingerprints are looked up rather than written out, because they are computed when the batch
    // is stored; the lookup must follow the write.
    orders_ = fingerprint_of(store_, "orders");
    users_ = fingerprint_of(store_, "users");
  }
  WrittenStore store_;
  std::string orders_;
  std::string users_;
};

// Covers the issue search language and the limit together. A negative limit gives an empty list,
// not an unlimited one, and a known kind that no issue has gives an empty list, not an error. The
// since case lies at T0 + 2500 µs, after the last sighting of orders (2000) and before that of
// users (3000), so only users remains.
TEST_F(IssueReads, MatchingIssuesBySearchMostRecentFirst) {
  struct Case {
    const char* search;
    std::int64_t limit;
    Texts titles;
  };
  const Case cases[] = {
      {"", 10, {"Slow query: 150 ms \u00b7 SELECT users", "Slow query: 150 ms \u00b7 SELECT orders"}},
      {"", 1, {"Slow query: 150 ms \u00b7 SELECT users"}},
      {"", -1, {}},
      {"route:/orders/*", 10, {"Slow query: 150 ms \u00b7 SELECT orders"}},
      {"orders", 10, {"Slow query: 150 ms \u00b7 SELECT orders"}},
      {"kind:slow-sql", 10, {"Slow query: 150 ms \u00b7 SELECT users", "Slow query: 150 ms \u00b7 SELECT orders"}},
      {"kind:n+1", 10, {}},
      {"since:2024-06-10T06:13:20.002500Z", 10, {"Slow query: 150 ms \u00b7 SELECT users"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.search);
    auto issues = matching_issues(store_.reader(), c.search, c.limit);
    ASSERT_TRUE(issues) << issues.error().text();
    EXPECT_EQ(member_texts(*issues, "title"), c.titles);
  }
}

// Compares the whole row as one text, so a column that is added, dropped or renamed fails here.
// The values follow from A1 and A2: first seen at A1's start, last seen at A2's, two occurrences,
// and A2 as the last trace.
TEST_F(IssueReads, IssueRowHasEveryColumnAndItsEndpoints) {
  auto issues = matching_issues(store_.reader(), "orders", 10);
  ASSERT_TRUE(issues) << issues.error().text();
  ASSERT_EQ(issues->size(), 1u);
  RowObject row = (*issues)[0];
  ASSERT_NE(row.find("hint"), nullptr);
  EXPECT_NE(row.find("hint")->as_string(), nullptr);
  row.erase("hint");  // the analysis's wording, not this read's
  EXPECT_EQ(json::to_compact(row),
            fmt::format(R"({{"culprit":"shop/views.py:41","endpoints":["GET /orders/{{id}}"],"fingerprint":"{}",)"
                        R"("fingerprint_version":1,"first_seen":{},"kind":"slow-sql","last_seen":{},)"
                        R"("last_trace_id":"A2","occurrences":2,"title":"Slow query: 150 ms )"
                        "\u00b7"
                        R"( SELECT orders"}})",
                        orders_, kT0 + 1000, kT0 + 2000));
}

// The search is compiled before the store is opened, so a bad search is reported as such even when
// the file cannot be reached, and a good one then gives the SQLite error. list_logs does it the
// other way round, since its search depends on the tables in the file.
TEST_F(IssueReads, BadSearchWinsOverAMissingStore) {
  testing::TempDir dir;
  // The directory "missing" is not created, so opening a reader on this path fails.
  const StoreReader unreachable(dir.path() / "missing" / "traces.v19.sqlite3");
  struct Case {
    const char* name;
    std::expected<bool, StoreError> result;
    StoreError::Kind kind;
  };
  // The list and the detail return different value types. This reduces both to one type that keeps
  // the error, so that they fit in one table of cases.
  auto issues_kind = [](auto result) -> std::expected<bool, StoreError> {
    if (result) return true;
    return std::unexpected(result.error());
  };
  // The reads run while this table is being built; the loop below only looks at their results. The
  // fourth case uses the store that does exist, to show that a bad search also comes before the
  // answer that the fingerprint is unknown.
  const Case cases[] = {
      {"issues: unknown key", issues_kind(matching_issues(unreachable, "status:500", 10)), StoreError::Kind::kSearch},
      {"issues: good search", issues_kind(matching_issues(unreachable, "kind:n+1", 10)), StoreError::Kind::kSqlite},
      {"detail: issues key is not a traces key", issues_kind(issue_detail(unreachable, orders_, "title:x", 40, 50)),
       StoreError::Kind::kSearch},
      {"detail: unknown fingerprint and bad search",
       issues_kind(issue_detail(store_.reader(), "nope", "until>1h", 40, 50)), StoreError::Kind::kSearch},
      {"detail: good search", issues_kind(issue_detail(unreachable, orders_, "", 40, 50)), StoreError::Kind::kSqlite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().kind, c.kind) << c.result.error().text();
  }
}

// An unknown fingerprint is a successful read with nothing in it: the outer expected holds a value
// and the optional inside is empty. Callers have to check both layers.
TEST_F(IssueReads, UnknownFingerprintIsAbsent) {
  auto detail = issue_detail(store_.reader(), "ffffffffffffffff", "", 40, 50);
  ASSERT_TRUE(detail) << detail.error().text();
  EXPECT_FALSE(detail->has_value());
}

// The search filters the traces, not the issue. With no match the issue's own columns, such as its
// two occurrences, and its endpoints are still those of the whole issue.
TEST_F(IssueReads, SearchThatMatchesNoTraceKeepsTheIssueAndItsEndpoints) {
  auto detail = issue_detail(store_.reader(), orders_, "status:404", 40, 50);
  ASSERT_TRUE(detail) << detail.error().text();
  ASSERT_TRUE(detail->has_value());
  const RowObject& issue = **detail;
  // No matching trace gives no buckets at all, not 40 buckets with zero calls.
  EXPECT_EQ(json::to_compact(*issue.find("series")), "[]");
  EXPECT_EQ(json::to_compact(*issue.find("traces")), "[]");
  EXPECT_EQ(texts_of(issue.find("endpoints")), (Texts{"GET /orders/{id}"}));
  EXPECT_EQ(*issue.find("fingerprint")->as_string(), orders_);
  EXPECT_EQ(issue.find("occurrences")->as_int64(), 2);
}

// 25 traces of one issue a second apart, with two traces of other work between them.
class IssueDetail : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> docs;
    for (int k = 0; k < 25; ++k) {
      // The duration grows by 1 µs per trace, so a percentile names the trace it came from: 200003
      // is K03. K07 alone has status 500, which gives the error counts and the status searches
      // exactly one trace to find.
      docs.push_back(slow_request(fmt::format("K{:02}", k), kT0 + k * kSecond, "orders",
                                  k == 7 ? R"("http.method":"GET","http.route":"/orders/{id}","http.status_code":500)"
                                         : R"("http.method":"GET","http.route":"/orders/{id}","http.status_code":200)",
                                  200000 + k));
    }
    docs.push_back(quiet_request("Q1", kT0 + 3 * kSecond + 1));
    // U1 raises an issue of its own on users, between K04 and K05, so a read that forgot to filter
    // by fingerprint would count 26 slow traces or show the route /users.
    docs.push_back(slow_request("U1", kT0 + 4 * kSecond + 1, "users", R"("http.route":"/users")"));
    store_.write(batch(docs));
    fingerprint_ = fingerprint_of(store_, "orders");
  }
  WrittenStore store_;
  std::string fingerprint_;
};

// The series is built from all 25 matching traces, while the list stops at its limit of 10. Both
// bounds of the time are given in the search, so the bucket edges are fixed and can be compared
// exactly.
TEST_F(IssueDetail, SeriesCoversEveryMatchingTraceAndTheListTheNewest) {
  // since T0 and until T0 + 25 s in 5 buckets: width 5000001, so the buckets hold k = 0..5, 6..10,
  // 11..15, 16..20 and 21..24.
  auto detail =
      issue_detail(store_.reader(), fingerprint_, "since:2024-06-10T06:13:20Z until:2024-06-10T06:13:45Z", 5, 10);
  ASSERT_TRUE(detail) << detail.error().text();
  ASSERT_TRUE(detail->has_value());
  const RowObject& issue = **detail;

  const json::Array& series = *issue.find("series")->as_array();
  ASSERT_EQ(series.size(), 5u);
  // Holds K00 to K05: K05 starts at T0 + 5000000, 1 µs before the bucket ends. Of the durations
  // 200000 to 200005 the p50 is the fourth, 200003, and the p95 the highest, 200005. Requests of
  // about 200 ms do not count as slow here, although each carries a slow query.
  EXPECT_EQ(json::to_compact(series[0]),
            fmt::format(R"({{"calls":6,"end":{},"errors":0,"p50":200003,"p95":200005,"slow":0,"start":{}}})",
                        kT0 + 5000001, kT0));
  // Holds K06 to K10, whose middle duration is 200008. The one error is K07. Its start equals the
  // end of the bucket before, so buckets leave no gap.
  EXPECT_EQ(json::to_compact(series[1]),
            fmt::format(R"({{"calls":5,"end":{},"errors":1,"p50":200008,"p95":200010,"slow":0,"start":{}}})",
                        kT0 + 10000002, kT0 + 5000001));
  std::vector<std::int64_t> calls;
  for (const json::Value& bucket : series) calls.push_back(*bucket.find("calls")->as_int64());
  EXPECT_EQ(calls, (std::vector<std::int64_t>{6, 5, 5, 5, 4}));

  // Newest first, so the limit of 10 keeps K24 down to K15 and drops the older ones.
  EXPECT_EQ(member_texts(issue.find("traces"), "id"),
            (Texts{"K24", "K23", "K22", "K21", "K20", "K19", "K18", "K17", "K16", "K15"}));
  const json::Value& newest = (*issue.find("traces")->as_array())[0];
  // The kinds come as a JSON array, not as the text of one.
  EXPECT_EQ(json::to_compact(*newest.find("issue_kinds")), R"(["slow-sql"])");
  // The listed traces leave out the "doc" member.
  EXPECT_EQ(newest.find("doc"), nullptr);
  EXPECT_EQ(texts_of(issue.find("endpoints")), (Texts{"GET /orders/{id}"}));
}

// Only K07 has a status of 500 or more, so both the list and the series shrink to it, while the
// endpoints still come from all the issue's traces.
TEST_F(IssueDetail, SearchNarrowsTracesAndSeriesButNotTheEndpoints) {
  auto detail = issue_detail(store_.reader(), fingerprint_, "status>=500", 40, 50);
  ASSERT_TRUE(detail) << detail.error().text();
  ASSERT_TRUE(detail->has_value());
  EXPECT_EQ(member_texts((*detail)->find("traces"), "id"), (Texts{"K07"}));
  std::int64_t in_series = 0;
  // The test sums over the buckets because the search has no until: the series ends at the
  // present, so its edges differ from run to run and only the total is stable.
  for (const json::Value& bucket : *(*detail)->find("series")->as_array()) {
    in_series += *bucket.find("calls")->as_int64();
  }
  EXPECT_EQ(in_series, 1);
  // One match is enough for the full number of buckets; the other 39 are present with no calls.
  EXPECT_EQ((*detail)->find("series")->as_array()->size(), 40u);
  EXPECT_EQ(texts_of((*detail)->find("endpoints")), (Texts{"GET /orders/{id}"}));
}

// Without a since the series begins at the oldest matching trace, K00 at T0. Without an until it
// ends at the present, so the single bucket takes in all 25 traces, and only its start can be
// compared, not its end.
TEST_F(IssueDetail, OneBucketUpToNowHoldsEveryTrace) {
  auto detail = issue_detail(store_.reader(), fingerprint_, "", 1, 3);
  ASSERT_TRUE(detail) << detail.error().text();
  ASSERT_TRUE(detail->has_value());
  const json::Array& series = *(*detail)->find("series")->as_array();
  ASSERT_EQ(series.size(), 1u);
  EXPECT_EQ(series[0].find("calls")->as_int64(), 25);
  EXPECT_EQ(series[0].find("start")->as_int64(), kT0);
  EXPECT_EQ(series[0].find("errors")->as_int64(), 1);
  EXPECT_EQ(member_texts((*detail)->find("traces"), "id"), (Texts{"K24", "K23", "K22"}));
}

// The limit applies to the list alone: the bucket still counts 25 calls when no trace is listed.
TEST_F(IssueDetail, TraceLimitCutsOnlyTheList) {
  // Zero means an empty list, not an unlimited one; 25 is exactly the number of traces; 1000 is
  // more than there are and gives 25.
  for (std::size_t limit : {std::size_t{0}, std::size_t{25}, std::size_t{1000}}) {
    SCOPED_TRACE(limit);
    auto detail = issue_detail(store_.reader(), fingerprint_, "", 1, limit);
    ASSERT_TRUE(detail) << detail.error().text();
    ASSERT_TRUE(detail->has_value());
    EXPECT_EQ((*(*detail)->find("series")->as_array())[0].find("calls")->as_int64(), 25);
    EXPECT_EQ((*detail)->find("traces")->as_array()->size(), std::min<std::size_t>(limit, 25));
  }
}

// Issues are kept apart from the traces that raised them, so an issue can be left with none. Both
// reads must still return it, with empty arrays rather than nulls or an absent issue.
TEST(IssueRotation, IssueOutlivesItsTraces) {
  WrittenStore store;
  store.write(batch({slow_request("A1", kT0, "orders", R"("http.method":"GET","http.route":"/orders/{id}")")}));
  const std::string fingerprint = fingerprint_of(store, "orders");
  // With room for one trace, the next write keeps the newer Q1 and pushes out A1, the issue's only
  // trace.
  store.store().set_max_traces(1);
  store.write(batch({quiet_request("Q1", kT0 + kSecond)}));

  auto issues = matching_issues(store.reader(), "", 10);
  ASSERT_TRUE(issues) << issues.error().text();
  ASSERT_EQ(issues->size(), 1u);
  // Endpoints are made from the traces still stored, so they go when the traces go.
  EXPECT_EQ(json::to_compact(*(*issues)[0].find("endpoints")), "[]");

  auto detail = issue_detail(store.reader(), fingerprint, "", 40, 50);
  ASSERT_TRUE(detail) << detail.error().text();
  ASSERT_TRUE(detail->has_value());
  EXPECT_EQ(json::to_compact(*(*detail)->find("series")), "[]");
  EXPECT_EQ(json::to_compact(*(*detail)->find("traces")), "[]");
  EXPECT_EQ(json::to_compact(*(*detail)->find("endpoints")), "[]");
  // The issue's own columns survive: the last trace id is still a text even though that trace can
  // no longer be listed.
  EXPECT_EQ((*detail)->find("last_trace_id")->as_string() != nullptr, true);
}

// The list's endpoints, read in ranges, give the per-issue statements' bytes on a store with every
// kind of trace, after each value that only another writer of the file would store, and whichever
// way the list reads them: a seek per issue trace when the listed issues have few traces (two
// issues), one pass over all traces when they have many (every issue of this small store). The
// list once switched to a hash join past 20,000 issue traces, which merged endpoints that differ in
// bytes that are not UTF-8; past 20,000 the bytes stay the plain SQL's. Searches for the issues'
// routes and services find their traces in ranges too.
TEST(MatchingIssues, OneJoinGivesWhatAJoinPerIssueGives) {
  testing::WrittenStore store;
  testing::write_varied_store(store, 300);
  sqlite::Connection connection = testing::connect(store.file());
  ASSERT_GT(testing::scalar(connection, "SELECT COUNT(*) FROM (SELECT fingerprint FROM issue_traces JOIN traces ON "
                                        "traces.id = trace_id GROUP BY fingerprint HAVING COUNT(DISTINCT route) > 1)"),
            0)
      << "no issue seen on two endpoints: the order of labels goes untested";
  const auto same_as_plain = [&](const std::string& when) {
    // These count the statements of the two ways to read the endpoints, a seek per issue trace and
    // one pass over the traces. They are set up before the reads they count. Their texts have to
    // follow the SQL of the reader: if that is reworded, the counts stay at zero and the checks
    // below fail.
    testing::StatementCount seeks("SELECT traces.method, traces.route FROM issue_traces");
    testing::StatementCount passes("SELECT id, method, route FROM traces INDEXED BY traces_lookup");
    for (const char* search : {"", "kind:error", "kind!=error", "kind:n+1", "nothing", "route:/cart",
                               "route:/orders/* service!=admin", "service:billing,admin kind:slow-sql"}) {
      // A limit of 100 lists every issue a search finds and leads to many traces; a limit of 2
      // keeps them few enough for the seeks.
      for (std::int64_t limit : {100, 2}) {
        SCOPED_TRACE(when + " / " + search + " / " + std::to_string(limit));
        EXPECT_TRUE(testing::same_answer(matching_issues(store.reader(), search, limit),
                                         detail::matching_issues_by_sql(store.reader(), search, limit)));
      }
    }
    // Equal answers alone would not show that both ways were taken, so after each round of
    // searches both must have run at least once.
    EXPECT_GT(seeks.count(), 0) << when;
    EXPECT_GT(passes.count(), 0) << when;
  };
  // Turns an answer or an error into one text, so that reads done in ranges can be compared byte
  // for byte.
  const auto text_of = [&](std::string_view search) {
    auto issues = matching_issues(store.reader(), search, 100);
    return issues ? json::to_compact(json::Array(issues->begin(), issues->end())) : issues.error().text();
  };
  // The full check for one state of the store: first against the plain SQL, then the range reads
  // with a smaller set of searches.
  const auto same = [&](const std::string& when) {
    same_as_plain(when);
    for (const char* search : {"", "kind:error", "route:/orders/* service!=admin"}) {
      SCOPED_TRACE(when + " / in ranges / " + search);
      EXPECT_TRUE(testing::same_in_ranges([&] { return text_of(search); }));
    }
  };
  // Traces 30, 60, ... 150 share the slow query of one issue: texts that differ only in bytes that
  // are not UTF-8 are distinct endpoints to SQLite, though each shows as the same label.
  const testing::StoreChange odd[] = {
      {"traces without a method", "UPDATE traces SET method = NULL WHERE id IN ('v00002', 'v00013')"},
      {"traces rotated out", "DELETE FROM traces WHERE id IN ('v00004', 'v00005')"},
      {"a route that is not UTF-8", "UPDATE traces SET route = '/r' || X'FF' WHERE id = 'v00010'"},
      {"routes of one issue that differ in bytes that are not UTF-8",
       "UPDATE traces SET method = 'GET', route = CASE id WHEN 'v00030' THEN '/r' || X'FE' WHEN 'v00060' THEN '/r' || "
       "X'FF' ELSE '/r' || X'C3' END WHERE id IN ('v00030', 'v00060', 'v00090')"},
      {"methods of one issue that differ in bytes that are not UTF-8",
       "UPDATE traces SET route = '/cart', method = CASE id WHEN 'v00120' THEN 'G' || X'FE' ELSE 'G' || X'FF' END "
       "WHERE id IN ('v00120', 'v00150')"},
      {"a route that is a blob", "UPDATE traces SET route = X'2F62' WHERE id = 'v00011'"},
      {"a method that is a blob of a text's bytes", "UPDATE traces SET method = X'474554' WHERE id = 'v00180'"},
      // Traces rotated out still count among the issue's traces, and add no endpoint.
      {"past 20,000 traces of the listed issues",
       "INSERT INTO issue_traces (fingerprint, trace_id) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
       "FROM n WHERE i < 20000) SELECT (SELECT fingerprint FROM issues ORDER BY last_seen DESC LIMIT 1), "
       "printf('gone%05d', i) FROM n"},
  };
  // The changes go through this connection while each read opens its own through the store's
  // reader, so a read sees the file as the change left it.
  testing::after_each_change(connection, odd, same);
}

// The detail reads an issue's traces in ranges of its trace ids, and gives the bytes of the one
// statement by start: every issue of a store with every kind of trace, with searches, with traces
// of one start (the list keeps them by id, highest first), with ids, routes and methods that are not
// UTF-8. Each search has an until, so that the series does not end at the clock's now.
TEST(IssueDetailInRanges, GivesWhatItsOneStatementGives) {
  testing::WrittenStore store;
  testing::write_varied_store(store, 300);
  sqlite::Connection connection = testing::connect(store.file());
  // Taken once, before the changes: they alter traces and their links but no issue's fingerprint,
  // so the list stays valid throughout.
  const Texts fingerprints = testing::column(connection, "SELECT fingerprint FROM issues ORDER BY fingerprint");
  // The issues with the most traces, read again in ranges of every size.
  const Texts busiest = testing::column(
      connection, "SELECT fingerprint FROM issue_traces GROUP BY fingerprint ORDER BY COUNT(*) DESC, 1 LIMIT 3");
  ASSERT_FALSE(busiest.empty());
  // Keeps the three outcomes apart in one text: the error's own words, "none" for an absent issue,
  // or the issue as JSON.
  const auto text_of = [](const std::expected<std::optional<RowObject>, StoreError>& detail) {
    if (!detail) return detail.error().text();
    return *detail ? json::to_compact(**detail) : std::string("none");
  };
  // The last two hold fewer traces than the issues have: the detail walks the traces of their times.
  const char* searches[] = {"until:2024-06-11",
                            "kind:http until:2024-06-11",
                            "status>=500 until:2024-06-11",
                            "since:2024-06-10T06:13:20.030Z until:2024-06-10T06:13:20.100Z",
                            "since:2024-06-10T06:13:20.044Z until:2024-06-10T06:13:20.047Z",
                            "until:2024-06-10T06:13:20.002Z"};
  const auto same = [&](const std::string& when) {
    for (const std::string& fingerprint : fingerprints) {
      for (const char* search : searches) {
        // A limit of 3 makes the choice among traces of one start visible, because the list is cut
        // in the middle of them; 50 shows longer lists.
        for (const std::size_t limit : {std::size_t{3}, std::size_t{50}}) {
          SCOPED_TRACE(fmt::format("{} / {} / {} / {}", when, fingerprint, search, limit));
          EXPECT_EQ(text_of(issue_detail(store.reader(), fingerprint, search, 7, limit)),
                    text_of(detail::issue_detail_by_sql(store.reader(), fingerprint, search, 7, limit)));
        }
      }
    }
    for (const std::string& fingerprint : busiest) {
      // One search for each way of reading: the first is wide and goes through the issue's traces,
      // the fifth spans 3 ms and walks the traces of that time. They are picked by position, so
      // reordering `searches` changes what is tested here.
      for (const char* search : {searches[0], searches[4]}) {
        SCOPED_TRACE(fmt::format("{} / in ranges / {} / {}", when, fingerprint, search));
        EXPECT_TRUE(testing::same_in_ranges(
            [&] { return text_of(issue_detail(store.reader(), fingerprint, search, 7, 3)); }));
      }
    }
  };
  // The first change rounds starts down to multiples of 30000 µs: traces at T0 + 12000 and T0 +
  // 38000 both move to T0 + 10000, so the order by id has to decide between them. The change of an
  // id updates traces and issue_traces alike, because the trace would otherwise drop out of its
  // issue.
  const testing::StoreChange odd[] = {
      {"traces of one start in the busiest issue",
       "UPDATE traces SET start = start - start % 30000 WHERE id IN (SELECT trace_id FROM issue_traces WHERE "
       "fingerprint = (SELECT fingerprint FROM issue_traces GROUP BY fingerprint ORDER BY COUNT(*) DESC, 1 LIMIT 1))"},
      {"traces rotated out", "DELETE FROM traces WHERE id IN ('v00030', 'v00041')"},
      {"an id that is not UTF-8",
       "UPDATE traces SET id = 'v' || X'FF' WHERE id = 'v00060'; UPDATE issue_traces SET trace_id = 'v' || X'FF' "
       "WHERE trace_id = 'v00060'"},
      {"a route that is not UTF-8", "UPDATE traces SET route = '/r' || X'FE' WHERE id = 'v00090'"},
  };
  testing::after_each_change(connection, odd, same);
  // Guards the test itself: without two traces of one issue at one start, the comparisons above
  // would pass without ever needing the order by id.
  EXPECT_GT(testing::scalar(connection, "SELECT COUNT(*) FROM (SELECT 1 FROM issue_traces JOIN traces ON traces.id = "
                                        "trace_id GROUP BY fingerprint, start HAVING COUNT(*) > 1)"),
            0)
      << "no issue with two traces of one start: the order of the list's traces goes untested";
}

}  // namespace
}  // namespace qb::store
