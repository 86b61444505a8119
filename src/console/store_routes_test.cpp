// Every console route over one store written by the real writer (testdata/console_store.json):
// six traces of two services, shop and billing.
//
//   ...001  http POST /orders/{id}/checkout (shop): a SELECT on "default", a cache get that hits,
//           a task enqueue (a3), an HTTP call to billing (a4), a mail; two logs with extra.* attributes
//   ...002  http POST /charges (billing), failed: an INSERT on "default", an error log, an unhandled
//           CardDeclined error (its issue); called_by ...001 through a4
//   ...003  task send_receipt (shop, queue emails), enqueued_by ...001 through a3; one log
//   ...004  http GraphQL query GetUser (shop), route /graphql
//   ...005  command migrate (shop)
//   ...006  rpc Billing/Refund (billing)
//
// The expected bodies below are worked out from the documents by the rules of each read.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "console/router.hpp"
#include "console/testing/answer_now.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "store/read/written_store.hpp"

namespace qb::console {
namespace test {
std::span<const EmbeddedFile> fixture_files();
}  // namespace test
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

const std::string kCheckout = "01HZX3K9Q7M2N4P5R6S8T0V001";
const std::string kCharge = "01HZX3K9Q7M2N4P5R6S8T0V002";
const std::string kReceipt = "01HZX3K9Q7M2N4P5R6S8T0V003";

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Reply {
  unsigned status = 0;
  std::string content_type;
  std::string allow;
  std::string body;
  [[nodiscard]] json::Value json() const {
    auto value = json::parse(body);
    EXPECT_TRUE(value.has_value()) << body;
    return value ? std::move(*value) : json::Value{};
  }
};

Reply reply_of(const http::Response& res) {
  return Reply{res.result_int(), std::string(res[bhttp::field::content_type]), std::string(res[bhttp::field::allow]),
               std::string(res.body().view())};
}

// The ids of the rows of a list, or of the one row an object member holds.
std::vector<std::string> ids_in(const json::Value& value) {
  std::vector<std::string> ids;
  if (const json::Value* id = value.find("id")) ids.push_back(*id->as_string());
  if (const json::Array* rows = value.as_array()) {
    for (const json::Value& row : *rows) ids.push_back(*row.find("id")->as_string());
  }
  return ids;
}

class StoreRoutes : public ::testing::Test {
 protected:
  StoreRoutes() : pool_(2) { store_.write(file_text(std::string(QB_TESTDATA) + "/console_store.json")); }

  Reply send(bhttp::verb method, const std::string& target, const store::StoreReader* reader = nullptr) {
    auto router = build_router(reader ? *reader : store_.reader(), tracker_, pool_.get_executor(), false,
                               test::fixture_files());
    return reply_of(test::answer_now(*router, http::Request{method, target, 11}));
  }
  Reply get(const std::string& target) { return send(bhttp::verb::get, target); }

  asio::thread_pool pool_;
  protocol::ActivityTracker tracker_;
  store::testing::WrittenStore store_;
};

TEST_F(StoreRoutes, EveryRouteOfTheTableAnswersItsMethodsOnly) {
  struct Case {
    bhttp::verb method;
    std::string target;
    unsigned status;
    std::string allow;
    std::string body_start;  // the whole body when `whole`
    bool whole = true;
  };
  const Case cases[] = {
      {bhttp::verb::post, "/api/search", 405, "GET,HEAD", ""},
      {bhttp::verb::options, "/api/tasks", 405, "GET,HEAD", ""},
      {bhttp::verb::delete_, "/api/endpoints", 405, "GET,HEAD", ""},
      {bhttp::verb::put, "/api/graphql/detail", 405, "GET,HEAD", ""},
      {bhttp::verb::patch, "/api/traces/" + kCheckout, 405, "GET,HEAD", ""},
      {bhttp::verb::head, "/api/rpc", 200, "", ""},
      // Literal paths are never read as trace ids.
      {bhttp::verb::get, "/api/traces/summary", 200, "", R"({"histogram":[)", false},
      {bhttp::verb::get, "/api/traces/overview", 200, "", R"({"failing":[)", false},
      {bhttp::verb::get, "/api/traces/summary/related", 404, "", R"({"error":"not found"})"},
      // The catch-all: GET 404, every other method 405 with a JSON body (HEAD without it).
      {bhttp::verb::get, "/api/explain", 404, "", R"({"error":"not found"})"},
      {bhttp::verb::post, "/api/users/switch", 405, "", R"({"error":"method not allowed"})"},
      {bhttp::verb::head, "/api/users", 405, "", ""},
      // "/api/" itself is no API path: the page.
      {bhttp::verb::get, "/api/", 200, "", "<!doctype html>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(bhttp::to_string(c.method)) + " " + c.target);
    const Reply reply = send(c.method, c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.allow, c.allow);
    if (c.whole) {
      EXPECT_EQ(reply.body, c.body_start);
    } else {
      EXPECT_TRUE(reply.body.starts_with(c.body_start)) << reply.body.substr(0, 200);
    }
  }
}

TEST_F(StoreRoutes, GroupedPagesListTheirGroups) {
  struct Case {
    std::string target;
    std::string key;
    std::vector<std::string> names;  // the identity member of each row, in order
    std::string name_member;
  };
  const Case cases[] = {
      // Largest total first; before, service and system are not read.
      {"/api/endpoints?before=1&service=nobody&system=sql", "endpoints",
       {"/orders/{id}/checkout", "/graphql", "/charges"}, "route"},
      {"/api/endpoints?limit=0", "endpoints", {"/orders/{id}/checkout"}, "route"},
      {"/api/endpoints?q=method:post%20route:/charges", "endpoints", {"/charges"}, "route"},
      {"/api/tasks", "tasks", {"send_receipt"}, "task"},
      {"/api/graphql", "graphql", {"GetUser"}, "operation"},
      {"/api/jobs", "jobs", {"migrate"}, "job"},
      {"/api/rpc", "rpc", {"Billing/Refund"}, "rpc"},
      {"/api/websockets", "websockets", {}, "view"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Reply reply = get(c.target);
    ASSERT_EQ(reply.status, 200U) << reply.body;
    const json::Value answer = reply.json();
    ASSERT_EQ(answer.as_object()->size(), 1U);
    std::vector<std::string> names;
    for (const json::Value& row : *answer.find(c.key)->as_array()) names.push_back(*row.find(c.name_member)->as_string());
    EXPECT_EQ(names, c.names);
  }
  // Each page compiles q with its own keys: queue is the tasks page's, not the jobs page's.
  EXPECT_NE(get("/api/tasks?q=queue:emails").body.find("send_receipt"), std::string::npos);
  const Reply jobs = get("/api/jobs?q=queue:emails");
  EXPECT_EQ(jobs.status, 400U);
  EXPECT_NE(jobs.body.find("queue"), std::string::npos) << jobs.body;
}

TEST_F(StoreRoutes, SummaryOverviewAndDetails) {
  struct Case {
    std::string target;
    unsigned status;
    std::string body_start;
  };
  const Case cases[] = {
      {"/api/traces/summary", 200, R"({"histogram":)"},
      {"/api/traces/summary?q=route:/nowhere", 404, R"({"error":"not found"})"},
      {"/api/traces/summary?q=nosuchkey:1", 400, R"({"error":")"},
      {"/api/traces/overview?group=endpoint", 200, R"({"failing":[{"calls":1,"errors":1,"kind":"http")"},
      {"/api/traces/overview?q=route:/nowhere", 200, R"({"failing":[],"histogram":[)"},
      // group is refused before q is read, whatever q holds.
      {"/api/traces/overview?group=Endpoint&q=nosuchkey:1", 400, R"({"error":"group must be operation or endpoint"})"},
      {"/api/traces/overview?group=", 400, R"({"error":"group must be operation or endpoint"})"},
      {"/api/traces/overview?group=operations", 400, R"({"error":"group must be operation or endpoint"})"},
      {"/api/traces/overview?q=nosuchkey:1", 400, R"({"error":")"},
      // The method in any case, GET when absent.
      {"/api/endpoints/detail?method=post&route=/charges", 200, R"({"histogram":)"},
      {"/api/endpoints/detail?route=/charges", 404, R"({"error":"not found"})"},
      {"/api/endpoints/detail?method=POST&route=/charges&service=shop", 404, R"({"error":"not found"})"},
      {"/api/endpoints/detail?method=POST", 404, R"({"error":"not found"})"},
      {"/api/graphql/detail?operation=GetUser&service=shop", 200, R"({"document":"query GetUser { user { id } }",)"},
      {"/api/graphql/detail", 404, R"({"error":"not found"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Reply reply = get(c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_TRUE(reply.body.starts_with(c.body_start)) << reply.body.substr(0, 300);
  }
  const json::Value summary = get("/api/traces/summary?q=kind:http").json();
  EXPECT_EQ(*summary.find("query")->as_string(), "kind:http");
  EXPECT_EQ(summary.find("series")->as_array()->size(), 40U);
  EXPECT_EQ(get("/api/traces/overview").json().find("series")->as_array()->size(), 60U);
  const json::Value detail = get("/api/endpoints/detail?method=post&route=/charges").json();
  EXPECT_EQ(json::to_compact(*detail.find("method")), R"("POST")");
  EXPECT_EQ(ids_in(*detail.find("recent")), std::vector<std::string>{kCharge});
  const json::Value graphql = get("/api/graphql/detail?operation=GetUser").json();
  EXPECT_EQ(json::to_compact(*graphql.find("type")), R"("query")");
  EXPECT_EQ(json::to_compact(*graphql.find("name")), R"("GetUser")");
}

// A store file that is no database: every route that reads answers 500 with SQLite's text; what
// needs no store (the schema, a malformed id, a refused group or search text) answers as always.
TEST_F(StoreRoutes, AFileThatIsNoDatabaseIs500) {
  const std::filesystem::path garbage = store_.file().parent_path() / "garbage.sqlite3";
  std::ofstream(garbage) << std::string(8192, 'x');
  const store::StoreReader broken(garbage);
  const std::string reading[] = {
      "/api/traces", "/api/traces?ids=" + kCheckout, "/api/traces/" + kCheckout, "/api/issues",
      "/api/issues/detail?fingerprint=x", "/api/endpoints", "/api/endpoints/detail", "/api/tasks", "/api/websockets",
      "/api/graphql", "/api/graphql/detail", "/api/jobs", "/api/rpc", "/api/traces/summary", "/api/traces/overview",
  };
  for (const std::string& target : reading) {
    SCOPED_TRACE(target);
    const Reply reply = send(bhttp::verb::get, target, &broken);
    EXPECT_EQ(reply.status, 500U);
    EXPECT_EQ(reply.content_type, "application/json");
    EXPECT_TRUE(reply.body.starts_with(R"({"error":")")) << reply.body;
  }
  EXPECT_EQ(file_text(garbage), std::string(8192, 'x'));  // left as it was
  struct Case {
    std::string target;
    unsigned status;
  };
  const Case before_the_store[] = {
      {"/api/search", 200},
      {"/api/traces/SHORT", 404},
      {"/api/traces?q=nosuchkey:1", 400},
      {"/api/traces/overview?group=x", 400},
  };
  for (const Case& c : before_the_store) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(send(bhttp::verb::get, c.target, &broken).status, c.status);
  }
}

// Any number of ids: far past what SQLite binds in one statement.
TEST_F(StoreRoutes, TracesByHundredsAndTensOfThousandsOfIds) {
  for (const int count : {600, 40'000}) {
    SCOPED_TRACE(count);
    std::string ids;
    for (int i = 0; i < count; ++i) ids += fmt::format("01HZX3K9Q7M2N4P5R6S9{:06d},", i);
    ids += kReceipt + "," + kCheckout + "," + kReceipt;
    const Reply reply = get("/api/traces?ids=" + ids + "&q=nosuchkey:1");
    ASSERT_EQ(reply.status, 200U);
    const json::Value answer = reply.json();
    EXPECT_TRUE(answer.find("next")->is_null());
    EXPECT_EQ(ids_in(*answer.find("traces")), (std::vector<std::string>{kReceipt, kCheckout}));
    EXPECT_EQ(ids_in(*get("/api/traces?limit=1&ids=" + ids).json().find("traces")), std::vector<std::string>{kReceipt});
  }
}

}  // namespace
}  // namespace qb::console
