// The console's API routes over a store written as the agent writes it, through the route table.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "console/router.hpp"
#include "console/testing/answer_now.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "store/read/written_store.hpp"
#include "store/search/search_schema.hpp"

namespace qb::console {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

constexpr std::int64_t kT0 = 1'718'000'000'000'000;  // 2024-06-10T06:13:20Z, in microseconds

// The number is padded to three digits, so up to 999 the ids are all 26 characters long and sort
// like their numbers.
std::string id_of(int n) { return fmt::format("01HZX3K9Q7M2N4P5R6S8T0V{:03d}", n); }

// A request trace; with `queries`, that many identical lookups one after the other (an N+1 from 3).
std::string request_doc(int n, std::string_view route, int queries = 0) {
  std::vector<std::string> spans;
  for (int i = 0; i < queries; ++i) {
    // Every span has the same fingerprint, while its id and params_hash carry i: one query
    // repeated with different parameters. Doubled braces are fmt's escape for a literal brace.
    spans.push_back(fmt::format(
        R"({{"id":"s{}","kind":"sql","name":"SELECT orders","start":{},"duration":2000,)"
        R"("attrs":{{"db.fingerprint":"SELECT * FROM orders WHERE id = %s","db.params_hash":"h{}",)"
        R"("code.origin":"shop/views.py:41 in list"}}}})",
        i, kT0 + n * 1000 + i, i));
  }
  // Trace n starts n milliseconds after kT0, so a higher number is a newer trace; the order and
  // cursor checks below count on this.
  return fmt::format(
      R"({{"id":"{}","kind":"http","name":"GET {}","start":{},"duration":30000,)"
      R"("attrs":{{"http.method":"GET","http.route":"{}","http.path":"{}","http.status_code":200}},"spans":[{}]}})",
      id_of(n), route, kT0 + n * 1000, route, route, fmt::join(spans, ","));
}

// Holds copies of what the tests look at, so it stays valid after the response is gone.
struct Reply {
  unsigned status = 0;
  std::string content_type;
  std::string body;
  // Uses EXPECT because gtest's ASSERT macros work only in functions that return void. On
  // unreadable JSON the failure is recorded with the body and a default value is returned.
  [[nodiscard]] json::Value json() const {
    auto value = json::parse(body);
    EXPECT_TRUE(value.has_value()) << body;
    return value ? std::move(*value) : json::Value{};
  }
};

// Each test starts with a fresh store holding the four traces of SetUp and asks it through the
// real route table.
class ConsoleRoutes : public ::testing::Test {
 protected:
  ConsoleRoutes() : pool_(2) {}

  // Traces 1 and 3 share the route "/orders" and repeat a lookup 5 and 4 times, so both count as
  // N+1; traces 2 and 4 have no queries. Filters by route or by that issue should therefore give 3
  // and 1.
  void SetUp() override {
    store_.write(fmt::format("[{},{},{},{}]", request_doc(1, "/orders", 5), request_doc(2, "/users"),
                             request_doc(3, "/orders", 4), request_doc(4, "/health")));
  }

  // Builds a new router for each call, over the fixture's store unless a test hands in another
  // reader. The host check is off, so the request needs no Host header.
  Reply get(std::string target, const store::StoreReader* reader = nullptr) {
    auto router = build_router(reader ? *reader : store_.reader(), tracker_, pool_.get_executor(), false);
    const http::Response res = test::answer_now(*router, http::Request{bhttp::verb::get, target, 11});
    return Reply{res.result_int(), std::string(res[bhttp::field::content_type]), std::string(res.body().view())};
  }

  // Returns the ids in the order of the answer, so comparing the result also checks the sorting. A
  // missing list is recorded as a failure and gives an empty result instead of a null dereference;
  // each row must have a string "id".
  std::vector<std::string> listed_ids(const json::Value& answer, std::string_view key = "traces") {
    std::vector<std::string> ids;
    const json::Value* list = answer.find(key);
    if (list == nullptr || list->as_array() == nullptr) {
      ADD_FAILURE() << "no " << key;
      return ids;
    }
    for (const json::Value& row : *list->as_array()) ids.push_back(*row.find("id")->as_string());
    return ids;
  }

  std::string n_plus_one_fingerprint() {
    // The plus is written as "%2B" because a bare "+" in a query is read as a space, which would
    // search for "kind:n 1".
    const Reply issues = get("/api/issues?q=kind:n%2B1");
    const json::Value answer = issues.json();
    // Exactly one issue is expected: the lookups of traces 1 and 3 have the same fingerprint and
    // must be grouped together.
    const auto* list = answer.find("issues")->as_array();
    if (list == nullptr || list->size() != 1) {
      ADD_FAILURE() << issues.body;
      return {};
    }
    return *list->front().find("fingerprint")->as_string();
  }

  asio::thread_pool pool_;
  protocol::ActivityTracker tracker_;
  store::testing::WrittenStore store_;
};

using Ids = std::vector<std::string>;

// Walks four traces in pages of three, then checks the filter, malformed parameters and an empty
// result.
TEST_F(ConsoleRoutes, TraceListPagesNewestFirst) {
  const Reply first = get("/api/traces?limit=3");
  EXPECT_EQ(first.status, 200U);
  EXPECT_EQ(first.content_type, "application/json");
  EXPECT_TRUE(first.body.starts_with(R"({"next":)")) << first.body;
  const json::Value page = first.json();
  EXPECT_EQ(listed_ids(page), (Ids{id_of(4), id_of(3), id_of(2)}));
  const auto next = page.find("next")->as_int64();
  ASSERT_TRUE(next.has_value());
  // The cursor is the start time of the last row on the page: trace 2, at kT0 + 2000 microseconds.
  EXPECT_EQ(*next, kT0 + 2000);

  // Trace 2 starts exactly at the cursor and is not listed again, so `before` excludes its own
  // value. With only trace 1 left, there is no further page and next is null.
  const json::Value second = get(fmt::format("/api/traces?limit=3&before={}", *next)).json();
  EXPECT_EQ(listed_ids(second), (Ids{id_of(1)}));
  EXPECT_TRUE(second.find("next")->is_null());

  EXPECT_EQ(listed_ids(get("/api/traces?q=route:/orders").json()), (Ids{id_of(3), id_of(1)}));
  // A malformed before is absent; a malformed limit is the default.
  EXPECT_EQ(listed_ids(get("/api/traces?before=12a&limit=abc").json()).size(), 4U);
  EXPECT_EQ(get("/api/traces?q=route:/none").body, R"({"next":null,"traces":[]})");
}

TEST_F(ConsoleRoutes, TraceListByIdsIgnoresTheSearch) {
  struct Case {
    std::string ids;
    Ids listed;
  };
  // With a limit of 2: an empty item between commas is skipped, a repeated id is listed once, and
  // rows come newest first whatever order was asked for, so 1 and 3 return as 3 and 1.
  const Case cases[] = {
      {fmt::format("{},,{}", id_of(1), id_of(3)), {id_of(3), id_of(1)}},
      {fmt::format("{},{}", id_of(2), id_of(2)), {id_of(2)}},
      {fmt::format(" {}", id_of(2)), {}},  // not trimmed
      {fmt::format("{},{},{}", id_of(4), id_of(3), id_of(2)), {id_of(4), id_of(3)}},  // at most limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ids);
    // The search text would be refused, but with ids it is not read.
    const Reply reply = get("/api/traces?limit=2&q=nosuchkey:1&ids=" + c.ids);
    EXPECT_EQ(reply.status, 200U);
    const json::Value answer = reply.json();
    EXPECT_EQ(listed_ids(answer), c.listed);
    // Asking by ids gives no cursor, even in the last case, where the limit cuts off a third id.
    EXPECT_TRUE(answer.find("next")->is_null());
  }
  // Commas alone are no ids: the search form, which reads q.
  EXPECT_EQ(get("/api/traces?ids=,,,&q=nosuchkey:1").status, 400U);
  EXPECT_EQ(listed_ids(get("/api/traces?ids=,,,").json()).size(), 4U);
}

// Separates the two kinds of failure: a search the caller can correct is a 400 whose message names
// the unknown key, and a store that cannot be read is a 500. Both carry JSON with an "error".
TEST_F(ConsoleRoutes, SearchMessagesAre400AndStoreFailures500) {
  const Reply bad = get("/api/traces?q=nosuchkey:1");
  EXPECT_EQ(bad.status, 400U);
  EXPECT_EQ(bad.content_type, "application/json");
  const json::Value message = bad.json();
  ASSERT_NE(message.find("error"), nullptr);
  EXPECT_NE(message.find("error")->as_string()->find("nosuchkey"), std::string::npos) << bad.body;

  // A store path that is a directory cannot be opened as a database.
  const store::StoreReader broken(store_.file().parent_path());
  const Reply failed = get("/api/traces", &broken);
  EXPECT_EQ(failed.status, 500U);
  EXPECT_NE(failed.json().find("error"), nullptr) << failed.body;
}

TEST_F(ConsoleRoutes, TraceDocumentIsTheStoredTextOr404) {
  // Writes one more trace because the test needs the stored text that write() returns, to compare
  // it with the response character by character.
  const auto written = store_.write("[" + request_doc(9, "/cart") + "]");
  ASSERT_EQ(written.size(), 1U);
  const Reply doc = get("/api/traces/" + id_of(9));
  EXPECT_EQ(doc.status, 200U);
  EXPECT_EQ(doc.content_type, "application/json");
  EXPECT_EQ(doc.body, written[0].json);

  // The first id was never written. The second is the id of stored trace 1 in lower case, so its
  // 404 shows that ids are matched with their case. The third is too short to be one of the ids
  // written here.
  for (const std::string& target : {"/api/traces/" + id_of(99), std::string("/api/traces/01hzx3k9q7m2n4p5r6s8t0v001"),
                                    std::string("/api/traces/SHORT")}) {
    SCOPED_TRACE(target);
    const Reply missing = get(target);
    EXPECT_EQ(missing.status, 404U);
    EXPECT_EQ(missing.body, R"({"error":"not found"})");
  }
}

TEST_F(ConsoleRoutes, IssuesAndTheirDetail) {
  const json::Value issues = get("/api/issues").json();
  ASSERT_NE(issues.find("issues"), nullptr);
  EXPECT_FALSE(issues.find("issues")->as_array()->empty());

  // The fingerprint is taken from the issue list, so the test does not depend on how it is
  // computed.
  const std::string fingerprint = n_plus_one_fingerprint();
  const Reply detail = get("/api/issues/detail?fingerprint=" + fingerprint);
  EXPECT_EQ(detail.status, 200U);
  const json::Value issue = detail.json();
  EXPECT_EQ(*issue.find("fingerprint")->as_string(), fingerprint);
  // The two "/orders" traces, newest first, are the ones this issue occurred in.
  EXPECT_EQ(listed_ids(issue), (Ids{id_of(3), id_of(1)}));
  EXPECT_EQ(issue.find("series")->as_array()->size(), 40U);
  EXPECT_EQ(json::to_compact(*issue.find("endpoints")), R"(["GET /orders"])");

  // The search narrows the issue's traces, with the traces page's keys.
  const json::Value narrowed = get(fmt::format("/api/issues/detail?fingerprint={}&q=until:{}", fingerprint,
                                               "2024-06-10T06:13:20.002Z"))
                                   .json();
  EXPECT_EQ(listed_ids(narrowed), (Ids{id_of(1)}));
}

TEST_F(ConsoleRoutes, IssueDetailRefusesTheSearchBeforeLookingUp) {
  struct Case {
    const char* target;
    unsigned status;
  };
  // The second and third cases have the same unknown fingerprint and differ only in the bad
  // search, so 400 instead of 404 shows that the search is checked first.
  const Case cases[] = {
      {"/api/issues/detail", 404},
      {"/api/issues/detail?fingerprint=nope", 404},
      {"/api/issues/detail?fingerprint=nope&q=nosuchkey:1", 400},
      {"/api/issues?q=nosuchkey:1", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(get(c.target).status, c.status);
  }
}

// The schema comes back whole although a q is given. The unknown path must get the API's JSON 404
// and not a page from the static files.
TEST_F(ConsoleRoutes, SchemaAndUnknownApiPaths) {
  const Reply schema = get("/api/search?q=anything");
  EXPECT_EQ(schema.status, 200U);
  EXPECT_EQ(schema.content_type, "application/json");
  EXPECT_EQ(schema.body, store::search_schema_text());

  const Reply unknown = get("/api/nothing");
  EXPECT_EQ(unknown.status, 404U);
  EXPECT_EQ(unknown.body, R"({"error":"not found"})");
}

}  // namespace
}  // namespace qb::console
