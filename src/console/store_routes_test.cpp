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

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "console/router.hpp"
#include "console/testing/answer_now.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "store/read/written_store.hpp"
#include "store/search/search_schema.hpp"
#include "store/testing/store_test_support.hpp"

namespace qb::console {
namespace test {
// The small UI of testdata/ui, passed to the router so that paths outside the API, such as
// "/widget.min.js", have something to serve.
std::span<const EmbeddedFile> fixture_files();
}  // namespace test
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// The last three digits are the trace numbers used in the list above. kMissing has the same form
// but no trace, so it passes the check of an id's form and fails at the lookup.
const std::string kCheckout = "01HZX3K9Q7M2N4P5R6S8T0V001";
const std::string kCharge = "01HZX3K9Q7M2N4P5R6S8T0V002";
const std::string kReceipt = "01HZX3K9Q7M2N4P5R6S8T0V003";
const std::string kMissing = "01HZX3K9Q7M2N4P5R6S8T0V099";

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Owns copies of the parts the tests compare, so it stays valid after the response it was made
// from is gone.
struct Reply {
  unsigned status = 0;
  std::string content_type;
  std::string allow;
  std::string body;
  // A body that does not parse fails the test and shows its text, but does not stop it: the caller
  // gets a default Value.
  [[nodiscard]] json::Value json() const {
    auto value = json::parse(body);
    EXPECT_TRUE(value.has_value()) << body;
    return value ? std::move(*value) : json::Value{};
  }
};

// Beast gives an empty string for a header that is not set, so an empty `allow` or `content_type`
// means that the header was absent or blank.
Reply reply_of(const http::Response& res) {
  return Reply{res.result_int(), std::string(res[bhttp::field::content_type]), std::string(res[bhttp::field::allow]),
               std::string(res.body().view())};
}

// The ids of the rows of a list, or of the one row an object member holds.
std::vector<std::string> ids_in(const json::Value& value) {
  // A value with neither an "id" nor rows, such as null, gives an empty list. Rows keep their
  // order; each one must hold a string "id", which is dereferenced unchecked.
  std::vector<std::string> ids;
  if (const json::Value* id = value.find("id")) ids.push_back(*id->as_string());
  if (const json::Array* rows = value.as_array()) {
    for (const json::Value& row : *rows) ids.push_back(*row.find("id")->as_string());
  }
  return ids;
}

// GoogleTest builds a new fixture object for each test, and its constructor writes the documents,
// so a test that clears the store does not take the traces from the next one.
class StoreRoutes : public ::testing::Test {
 protected:
  StoreRoutes() : pool_(2) { store_.write(file_text(std::string(QB_TESTDATA) + "/console_store.json")); }

  // Builds a new router for each request, so nothing a router holds carries over from one request
  // to the next. `reader` replaces the fixture's store, as the test with the broken file needs;
  // null means the store written in the constructor.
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
  // Two kinds of 405 are told apart. A known path with the wrong method carries an Allow header
  // and no body; a path the table lacks carries a JSON error and no Allow. In
  // "/api/traces/summary/related" the word "summary" stands where an id belongs and has not the
  // form of one, hence 404.
  const Case cases[] = {
      {bhttp::verb::post, "/api/traces/" + kCheckout + "/related", 405, "GET,HEAD", ""},
      {bhttp::verb::get, "/api/store", 405, "DELETE", ""},
      {bhttp::verb::post, "/api/store", 405, "DELETE", ""},
      {bhttp::verb::head, "/api/store", 405, "DELETE", ""},
      {bhttp::verb::post, "/api/search", 405, "GET,HEAD", ""},
      {bhttp::verb::options, "/api/logs", 405, "GET,HEAD", ""},
      {bhttp::verb::delete_, "/api/endpoints", 405, "GET,HEAD", ""},
      {bhttp::verb::put, "/api/graphql/detail", 405, "GET,HEAD", ""},
      {bhttp::verb::patch, "/api/snapshot/" + kCheckout, 405, "GET,HEAD", ""},
      {bhttp::verb::head, "/api/counts", 200, "", ""},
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
    // Long bodies are checked by their first characters only, which is enough to tell which route
    // answered. The others must match completely, so an expected empty body really means none.
    if (c.whole) {
      EXPECT_EQ(reply.body, c.body_start);
    } else {
      EXPECT_TRUE(reply.body.starts_with(c.body_start)) << reply.body.substr(0, 200);
    }
  }
}

// An empty "service=" must count as no filter, whereas a service that does not exist gives zeros
// and empty lists with status 200, not an error.
TEST_F(StoreRoutes, CountsAndValuesOfTheStoreOrOfOneService) {
  struct Case {
    std::string target;
    std::string body;
  };
  // The sections split the six traces without overlap: one GraphQL, two HTTP, one job, one RPC and
  // one task make 6. The GraphQL trace is of kind http but is counted only under graphql.
  const std::string all_counts =
      R"({"errors":1,"issues":0,"sections":{"graphql":1,"http":2,"jobs":1,"rpc":1,"systems":[)"
      R"({"family":"sql","label":"Database","system":"sql"},{"family":"cache","label":"Cache","system":"cache"},)"
      R"({"family":"http","label":"HTTP calls","system":"http"}],"tasks":1,"websockets":0}})";
  // A filter picks traces by their own service, not by whom they call. The HTTP call to billing is
  // a span of the shop's checkout, so with service=billing the "http" entries vanish from ops and
  // targets and only the INSERT's "sql" is left.
  const Case cases[] = {
      {"/api/counts", all_counts},
      {"/api/counts?service=", all_counts},
      // Billing's one failed request and its RPC; only the INSERT's system.
      {"/api/counts?service=billing",
       R"({"errors":1,"issues":0,"sections":{"graphql":0,"http":1,"jobs":0,"rpc":1,"systems":[)"
       R"({"family":"sql","label":"Database","system":"sql"}],"tasks":0,"websockets":0}})"},
      {"/api/counts?service=nobody",
       R"({"errors":0,"issues":0,"sections":{"graphql":0,"http":0,"jobs":0,"rpc":0,"systems":[],"tasks":0,)"
       R"("websockets":0}})"},
      {"/api/values",
       R"({"db":["default"],"extra":["extra.attempt","extra.user"],"job":["migrate"],)"
       R"("logger":["billing","shop.orders","shop.payments","shop.tasks"],)"
       R"("ops":{"cache":["get"],"http":["POST"],"sql":["INSERT","SELECT"]},"queue":["emails"],)"
       R"("route":["/charges","/graphql","/orders/{id}/checkout"],"rpc":["Billing/Refund"],)"
       R"("targets":{"cache":["default"],"http":["billing"],"sql":["default"]},"task":["send_receipt"]})"},
      {"/api/values?service=billing",
       R"({"db":["default"],"extra":[],"job":[],"logger":["billing"],"ops":{"sql":["INSERT"]},"queue":[],)"
       R"("route":["/charges"],"rpc":["Billing/Refund"],"targets":{"sql":["default"]},"task":[]})"},
      {"/api/values?service=nobody&q=nosuchkey:1",  // takes no search text
       R"({"db":[],"extra":[],"job":[],"logger":[],"ops":{},"queue":[],"route":[],"rpc":[],"targets":{},"task":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Reply reply = get(c.target);
    EXPECT_EQ(reply.status, 200U);
    EXPECT_EQ(reply.content_type, "application/json");
    EXPECT_EQ(reply.body, c.body);
  }
}

TEST_F(StoreRoutes, RelatedTracesFollowLinksBothWays) {
  // The charge was called by the checkout: its row, in list form.
  const std::string checkout_row =
      R"({"cache_aliases":["default"],"db_aliases":["default"],"db_time":3000,"duration":300000,"errors":0,)"
      R"("htmx":null,"http_status":200,"id":"01HZX3K9Q7M2N4P5R6S8T0V001","issue_kinds":[],"issues":0,"kind":"http",)"
      R"("logs":2,"mails":1,"method":"POST","name":"POST /orders/{id}/checkout","path":"/orders/7/checkout",)"
      R"("queries":1,"route":"/orders/{id}/checkout","start":1718000001000000,"status":"ok","task_state":null,)"
      R"("user_id":"u7","view":null})";
  // What a trace without links gets: every member is present, with null for a single link and an
  // empty list for several, so a client need not test for missing keys.
  const std::string nothing =
      R"({"called_by":null,"calls":[],"connection":null,"connection_events":[],"delivered":[],"enqueued":[],)"
      R"("enqueued_by":null,"sent_by":null,"via":{}})";
  const Reply charge = get("/api/traces/" + kCharge + "/related");
  EXPECT_EQ(charge.status, 200U);
  EXPECT_EQ(charge.body,
            R"({"called_by":)" + checkout_row +
                R"(,"calls":[],"connection":null,"connection_events":[],"delivered":[],"enqueued":[],)"
                R"("enqueued_by":null,"sent_by":null,"via":{}})");
  // The checkout called the charge and enqueued the receipt, through its spans a4 and a3.
  const json::Value checkout = get("/api/traces/" + kCheckout + "/related").json();
  EXPECT_EQ(ids_in(*checkout.find("calls")), std::vector<std::string>{kCharge});
  EXPECT_EQ(ids_in(*checkout.find("enqueued")), std::vector<std::string>{kReceipt});
  EXPECT_TRUE(checkout.find("called_by")->is_null());
  // Maps the id of the trace at the other end to the span that made the link: the charge to a4,
  // the receipt to a3. Doubled braces in the format string stand for literal ones.
  EXPECT_EQ(json::to_compact(*checkout.find("via")), fmt::format(R"({{"{}":"a4","{}":"a3"}})", kCharge, kReceipt));
  // No such trace: the empty object, not 404. An id of another form: 404 without a read.
  EXPECT_EQ(get("/api/traces/" + kMissing + "/related").body, nothing);
  // The checkout's own id in lower case: ids are not folded, so this counts as malformed although
  // the trace exists.
  const Reply lower = get("/api/traces/01hzx3k9q7m2n4p5r6s8t0v001/related");
  EXPECT_EQ(lower.status, 404U);
  EXPECT_EQ(lower.body, R"({"error":"not found"})");
}

// Values may hold private data such as query parameters, so they are left out by default and the
// switch must be exactly "1". "%201" decodes to a space and a 1 and is refused like the rest.
TEST_F(StoreRoutes, SnapshotsStripValuesUnlessAskedExactlyForThem) {
  struct Case {
    std::string query;
    bool values;
  };
  const Case cases[] = {{"", false}, {"?values=1", true}, {"?values=true", false}, {"?values=0", false},
                        {"?values=01", false}, {"?values=%201", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Reply reply = get("/api/snapshot/" + kReceipt + c.query);
    ASSERT_EQ(reply.status, 200U);
    const json::Value snapshot = reply.json();
    const json::Object& top = *snapshot.as_object();
    // Comparing the list of keys catches a member that was added, lost or moved.
    std::vector<std::string> keys;
    for (const auto& [key, value] : top) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"agent", "created", "format", "related", "root", "traces", "values"}));
    EXPECT_EQ(json::to_compact(*snapshot.find("agent")), R"("0.1.1")");
    EXPECT_TRUE(snapshot.find("created")->as_int64().has_value());
    EXPECT_EQ(json::to_compact(*snapshot.find("format")), "1");
    EXPECT_EQ(*snapshot.find("root")->as_string(), kReceipt);
    EXPECT_EQ(*snapshot.find("values")->as_bool(), c.values);
    // The receipt and the checkout that enqueued it, each with its related object.
    for (const char* part : {"traces", "related"}) {
      // The checkout comes along because it enqueued the receipt. The charge, which the checkout
      // called, is two links from the root and must not appear.
      std::vector<std::string> ids;
      for (const auto& [id, value] : *snapshot.find(part)->as_object()) ids.push_back(id);
      EXPECT_EQ(ids, (std::vector<std::string>{kCheckout, kReceipt})) << part;
    }
    const json::Value& checkout = *snapshot.find("traces")->find(kCheckout);
    // Takes the SELECT to be the checkout's first span and the log with extra.user to be its first
    // log; a change to the order in console_store.json would break these lookups.
    const json::Value& select = checkout.find("spans")->as_array()->front();
    const json::Value& log_attrs = *checkout.find("logs")->as_array()->front().find("attrs");
    // Stripping works in two ways: "db.params" disappears from a span's attributes, while a log
    // keeps its "attrs" member as an empty object.
    EXPECT_EQ(select.find("attrs")->find("db.params") != nullptr, c.values);
    EXPECT_EQ(json::to_compact(log_attrs), c.values ? R"({"extra.user":"alice"})" : "{}");
  }
  // Both a well-formed id without a trace and a malformed one give 404 here, unlike the related
  // route, which answers the first with an empty object.
  for (const std::string& id : {kMissing, std::string("NOT-AN-ID")}) {
    SCOPED_TRACE(id);
    const Reply missing = get("/api/snapshot/" + id + "?values=1");
    EXPECT_EQ(missing.status, 404U);
    EXPECT_EQ(missing.body, R"({"error":"not found"})");
  }
}

// `next` is the time of the last row on the page and is passed back as `before`. That bound is
// exclusive, so the row at that time is not repeated on the next page.
TEST_F(StoreRoutes, LogsAndMailsPageNewestFirst) {
  const json::Value first = get("/api/logs?limit=2").json();
  EXPECT_EQ(json::to_compact(*first.find("next")), "1718000001025000");  // the card-declined log
  std::vector<std::string> messages;
  for (const json::Value& row : *first.find("logs")->as_array()) messages.push_back(*row.find("message")->as_string());
  EXPECT_EQ(messages, (std::vector<std::string>{"receipt sent", "card declined"}));
  // The store has four logs, so this page takes the last two. `next` must be null even though the
  // page is full: reaching the limit alone does not mean that more rows follow.
  const Reply second = get("/api/logs?limit=2&before=1718000001025000");
  EXPECT_TRUE(second.body.starts_with(R"({"logs":[{"attrs":{"extra.attempt":2},)")) << second.body;
  EXPECT_TRUE(second.body.ends_with(R"("next":null})")) << second.body;
  EXPECT_EQ(get("/api/logs?q=level:error").json().find("logs")->as_array()->size(), 1U);
  // "before" is also a key of the search text, where a value that can't be read as a time is an
  // error.
  EXPECT_EQ(get("/api/logs?q=before:soon").status, 400U);

  EXPECT_EQ(get("/api/mails").body,
            R"({"mails":[{"html":false,"method":"POST","path":"/orders/7/checkout","recipients":["ann@example.com"],)"
            R"("sender":"shop@example.com","sent":true,"span_id":"a5","subject":"Your receipt",)"
            R"("time":1718000001070000,"trace_htmx":null,"trace_id":"01HZX3K9Q7M2N4P5R6S8T0V001","trace_kind":"http",)"
            R"("trace_name":"POST /orders/{id}/checkout"}],"next":null})");
  // The bound equals the one mail's own time, so the mail is excluded.
  EXPECT_EQ(get("/api/mails?before=1718000001070000").body, R"({"mails":[],"next":null})");
}

// Reduces an answer to the system of each row, so that one list checks the filter, the order and
// the limit together.
TEST_F(StoreRoutes, CallsFoldTheSystemIntoTheSearch) {
  const auto systems_of = [&](const std::string& target) {
    std::vector<std::string> systems;
    const json::Value answer = get(target).json();
    for (const json::Value& row : *answer.find("calls")->as_array()) systems.push_back(*row.find("system")->as_string());
    return systems;
  };
  EXPECT_EQ(systems_of("/api/calls"), (std::vector<std::string>{"http", "sql", "sql", "cache"}));  // heaviest first
  EXPECT_EQ(systems_of("/api/calls?system=sql"), (std::vector<std::string>{"sql", "sql"}));
  // "%22sql%22" decodes to the word in double quotes, which must match the same rows as the bare
  // word. limit=1 then keeps one of the two.
  EXPECT_EQ(systems_of("/api/calls?system=%22sql%22&limit=1"), (std::vector<std::string>{"sql"}));
  // An unknown system is a filter that matches nothing, whereas an unknown key in q, tested below,
  // is refused with 400.
  EXPECT_EQ(systems_of("/api/calls?system=redis"), (std::vector<std::string>{}));
  // The two calls are the SELECT of 3000, the checkout's db_time, and the INSERT with the
  // remaining 2000 of the 5000. They belong to different traces, so most_per_trace is 1. With no
  // calls, sums and counts are 0, but p95 and most_per_trace are null, since no value exists to
  // report.
  EXPECT_EQ(get("/api/calls/summary?system=sql").body,
            R"({"calls":2,"errors":0,"hits":null,"misses":null,"most_per_trace":1,"p95":3000,"total":5000,"traces":2})");
  EXPECT_EQ(get("/api/calls/summary?system=redis").body,
            R"({"calls":0,"errors":0,"hits":null,"misses":null,"most_per_trace":null,"p95":null,"total":0,"traces":0})");
  EXPECT_EQ(get("/api/calls?q=nosuchkey:1").status, 400U);
  EXPECT_EQ(get("/api/calls/summary?q=nosuchkey:1").status, 400U);
}

// Two services and one link: the shop's checkout called billing, and since that charge failed, the
// link counts one trace and one error.
TEST_F(StoreRoutes, ServicesMapOfTheMatchingTraces) {
  const json::Value map = get("/api/services").json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : *map.as_object()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"apps", "edges", "links", "services"}));
  std::vector<std::string> apps;
  for (const json::Value& app : *map.find("apps")->as_array()) apps.push_back(*app.find("service")->as_string());
  EXPECT_EQ(apps, (std::vector<std::string>{"billing", "shop"}));
  EXPECT_EQ(json::to_compact(*map.find("links")),
            R"([{"errors":1,"peer":null,"role":null,"service":"shop","to_role":null,"to_service":"billing",)"
            R"("total":30000,"traces":1}])");
  EXPECT_EQ(get("/api/services?q=nosuchkey:1").status, 400U);
}

// The grouped pages share one shape, a single member holding an array of rows, so one loop can
// check them all by the member's name and the field that identifies a row.
TEST_F(StoreRoutes, GroupedPagesListTheirGroups) {
  struct Case {
    std::string target;
    std::string key;
    std::vector<std::string> names;  // the identity member of each row, in order
    std::string name_member;
  };
  // The first case sets filters that would leave no rows if they were read, so a full list proves
  // that they are ignored. limit=0 gives one row and not an empty page. The websockets page has no
  // rows, yet must still carry its array.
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
    // One member only: these pages have no `next`, unlike the lists of traces, logs and mails.
    ASSERT_EQ(answer.as_object()->size(), 1U);
    std::vector<std::string> names;
    for (const json::Value& row : *answer.find(c.key)->as_array()) names.push_back(*row.find(c.name_member)->as_string());
    EXPECT_EQ(names, c.names);
  }
  // Each page compiles q with its own keys: queue is the tasks page's, not the jobs page's.
  EXPECT_NE(get("/api/tasks?q=queue:emails").body.find("send_receipt"), std::string::npos);
  const Reply jobs = get("/api/jobs?q=queue:emails");
  EXPECT_EQ(jobs.status, 400U);
  // The message has to name the refused key, so that the user can see which part of the search was
  // wrong.
  EXPECT_NE(jobs.body.find("queue"), std::string::npos) << jobs.body;
}

TEST_F(StoreRoutes, SummaryOverviewAndDetails) {
  struct Case {
    std::string target;
    unsigned status;
    std::string body_start;
  };
  // A search that matches nothing is 404 for the summary but 200 with empty lists for the
  // overview. For the endpoint detail the method counts as part of the identity: "/charges" is
  // known only under POST, so leaving the method out looks for GET and finds nothing.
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
  // The length of a series does not depend on the number of traces: six in the store still give 40
  // entries here and 60 in the overview.
  EXPECT_EQ(summary.find("series")->as_array()->size(), 40U);
  EXPECT_EQ(get("/api/traces/overview").json().find("series")->as_array()->size(), 60U);
  const json::Value detail = get("/api/endpoints/detail?method=post&route=/charges").json();
  // The answer shows the method in upper case although the request wrote it in lower case.
  EXPECT_EQ(json::to_compact(*detail.find("method")), R"("POST")");
  EXPECT_EQ(ids_in(*detail.find("recent")), std::vector<std::string>{kCharge});
  const json::Value graphql = get("/api/graphql/detail?operation=GetUser").json();
  EXPECT_EQ(json::to_compact(*graphql.find("type")), R"("query")");
  EXPECT_EQ(json::to_compact(*graphql.find("name")), R"("GetUser")");
}

// Clearing a store that is already empty succeeds with a count of 0. The reads after it show how
// each page looks without data; the summary alone turns into 404.
TEST_F(StoreRoutes, ClearingAnswersTheCountThenZero) {
  EXPECT_EQ(send(bhttp::verb::delete_, "/api/store").body, R"({"deleted":6})");
  EXPECT_EQ(send(bhttp::verb::delete_, "/api/store").body, R"({"deleted":0})");
  EXPECT_EQ(get("/api/traces").body, R"({"next":null,"traces":[]})");
  EXPECT_EQ(get("/api/issues").body, R"({"issues":[]})");
  EXPECT_EQ(get("/api/logs").body, R"({"logs":[],"next":null})");
  EXPECT_EQ(get("/api/traces/summary").status, 404U);
  EXPECT_EQ(get("/api/traces/overview").status, 200U);
  EXPECT_EQ(get("/api/tasks").body, R"({"tasks":[]})");
}

// A store file that is no database: every route that reads answers 500 with SQLite's text; what
// needs no store (the schema, a malformed id, a refused group or search text) answers as always.
TEST_F(StoreRoutes, AFileThatIsNoDatabaseIs500) {
  const std::filesystem::path garbage = store_.file().parent_path() / "garbage.sqlite3";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the reader is given its path.
  std::ofstream(garbage) << std::string(8192, 'x');
  const store::StoreReader broken(garbage);
  // "/api/graphql/detail" without an operation is 404 over a good store but 500 here, so the read
  // happens before the missing parameter can matter. Without that, a broken store could pass for
  // an unknown name.
  const std::string reading[] = {
      "/api/traces", "/api/traces?ids=" + kCheckout, "/api/traces/" + kCheckout, "/api/traces/" + kCheckout + "/related",
      "/api/snapshot/" + kCheckout, "/api/counts", "/api/logs", "/api/calls", "/api/calls/summary", "/api/mails",
      "/api/values", "/api/issues", "/api/issues/detail?fingerprint=x", "/api/services", "/api/endpoints",
      "/api/endpoints/detail", "/api/tasks", "/api/websockets", "/api/graphql", "/api/graphql/detail", "/api/jobs",
      "/api/rpc", "/api/traces/summary", "/api/traces/overview",
  };
  for (const std::string& target : reading) {
    SCOPED_TRACE(target);
    const Reply reply = send(bhttp::verb::get, target, &broken);
    EXPECT_EQ(reply.status, 500U);
    EXPECT_EQ(reply.content_type, "application/json");
    EXPECT_TRUE(reply.body.starts_with(R"({"error":")")) << reply.body;
  }
  EXPECT_EQ(send(bhttp::verb::delete_, "/api/store", &broken).status, 500U);
  // The failed clear must not have replaced the file with a fresh database or changed a byte of
  // it.
  EXPECT_EQ(file_text(garbage), std::string(8192, 'x'));  // left as it was
  struct Case {
    std::string target;
    unsigned status;
  };
  // These answers are the same as over a good store, which shows that the checks of the id, the
  // group and the search text come before the first read. A user's mistake is thus reported as one
  // even when the store can't be read.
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
    // Twenty fixed characters and six digits give the 26 of a real id, so these pass the check of
    // form: 7 becomes "...S9000007". The stored ids have "S8" at that place, so none of these is
    // found.
    for (int i = 0; i < count; ++i) ids += fmt::format("01HZX3K9Q7M2N4P5R6S9{:06d},", i);
    // The real ids come last, behind all the unknown ones, so a read that stopped after a first
    // batch would lose them. The receipt is named twice but must come back once.
    ids += kReceipt + "," + kCheckout + "," + kReceipt;
    // The unknown key in q would normally give 400; with ids given, the search text is not read.
    const Reply reply = get("/api/traces?ids=" + ids + "&q=nosuchkey:1");
    ASSERT_EQ(reply.status, 200U);
    const json::Value answer = reply.json();
    EXPECT_TRUE(answer.find("next")->is_null());
    EXPECT_EQ(ids_in(*answer.find("traces")), (std::vector<std::string>{kReceipt, kCheckout}));
    // The limit counts rows found, not ids asked for: with limit=1 the unknown ids in front do not
    // use it up, and the receipt is still returned.
    EXPECT_EQ(ids_in(*get("/api/traces?limit=1&ids=" + ids).json().find("traces")), std::vector<std::string>{kReceipt});
  }
}

// While another connection holds the write lock, clears wait on the blocking pool for the busy
// time-out and fail; meanwhile the I/O thread goes on answering reads, files and the schema.
TEST_F(StoreRoutes, ClearsWaitingForTheWriteLockHoldNoIoThread) {
  store::sqlite::Connection writer = store::testing::connect(store_.file());
  // BEGIN IMMEDIATE takes the write lock at once, where a plain BEGIN would wait for the first
  // write. Readers on other connections can still read while it is held.
  ASSERT_TRUE(writer.execute("BEGIN IMMEDIATE", "hold the write lock"));

  asio::io_context io;  // one I/O thread: a clear blocking it would stall every request below
  // Three waiting clears can occupy three threads, which leaves three for the reads. The fixture's
  // pool has two threads and would be filled by the clears, so this test builds its own router
  // over a larger pool.
  asio::thread_pool pool(6);
  auto router = build_router(store_.reader(), tracker_, pool.get_executor(), false, test::fixture_files());
  std::atomic<int> clears_done{0};
  // The completion handlers write into these elements by reference, so the vector must keep its
  // size until the I/O thread has ended.
  std::vector<Reply> clears(3);
  for (Reply& clear : clears) {
    // co_spawn only queues the work, since nobody runs `io` yet. The clears are queued first and
    // so get the chance to block the thread before the reads start.
    asio::co_spawn(io, router->answer(http::Request{bhttp::verb::delete_, "/api/store", 11}),
                   [&](std::exception_ptr, http::Response res) {
                     clear = reply_of(res);
                     ++clears_done;
                   });
  }
  std::atomic<int> reads_done{0};
  // Starts at a value no count can have, so the check below fails if the reads never finish
  // instead of passing by accident.
  int clears_done_when_read = -1;
  std::vector<Reply> reads(3);
  const char* targets[] = {"/api/traces?limit=1", "/widget.min.js", "/api/search"};
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(io, router->answer(http::Request{bhttp::verb::get, targets[i], 11}),
                   [&, i](std::exception_ptr, http::Response res) {
                     reads[i] = reply_of(res);
                     // The last read to finish notes how many clears were done by then; any number
                     // above 0 would mean that the reads had to wait for one.
                     if (++reads_done == 3) clears_done_when_read = clears_done;
                   });
  }
  std::thread io_thread([&] { io.run(); });
  // run() returns when no work is left, and join makes the results written on that thread visible
  // here, so the plain vectors can be read without a lock.
  io_thread.join();  // returns once the clears have failed too

  EXPECT_EQ(clears_done_when_read, 0);  // every read was answered before any clear
  EXPECT_EQ(reads[0].status, 200U);
  // The newest trace, as the list is limited to one row.
  EXPECT_EQ(ids_in(*reads[0].json().find("traces")), std::vector<std::string>{"01HZX3K9Q7M2N4P5R6S8T0V006"});
  EXPECT_EQ(reads[1].body, file_text(std::string(QB_TESTDATA) + "/ui/widget.min.js"));
  EXPECT_EQ(reads[2].body, store::search_schema_text());
  for (const Reply& clear : clears) {
    EXPECT_EQ(clear.status, 500U);
    // SQLite's own text for a busy database contains "locked", which shows that the clears failed
    // by waiting for the lock and not for another reason.
    EXPECT_NE(clear.body.find("locked"), std::string::npos) << clear.body;
  }
  ASSERT_TRUE(writer.execute("ROLLBACK", "let go"));
  // All six traces are still there to delete, so the three failed clears removed nothing, and the
  // store takes writes again once the lock is released.
  EXPECT_EQ(send(bhttp::verb::delete_, "/api/store").body, R"({"deleted":6})");
}

}  // namespace
}  // namespace qb::console
