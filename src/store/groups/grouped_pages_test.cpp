/*
 * Checks the grouped pages end to end: JSON traces are written to a real store, a page function
 * reads them, and the rows are compared as compact JSON or by label alone. Reads that should
 * succeed go through read_page, so grouping across range borders is tested too. The fixture's
 * traces serve the answer and search tests; the other tests write a small store of their own, or
 * none when no rows are needed.
 */
#include "store/groups/grouped_pages.hpp"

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

// The attrs and spans arguments are the inside of a JSON object and array, without the brackets,
// and may be empty. Nothing is escaped here, so callers pass text that is already valid within
// JSON.
std::string trace(std::string_view id, std::string_view kind, std::string_view name, int start, std::int64_t duration,
                  std::string_view attrs, std::string_view status = "ok", std::string_view spans = "") {
  return fmt::format(R"({{"id":"{}","kind":"{}","name":"{}","start":{},"duration":{},"status":"{}",)"
                     R"("attrs":{{{}}},"spans":[{}]}})",
                     id, kind, name, start, duration, status, attrs, spans);
}

// The table goes into the statement too, so spans on tables a and b are different queries.
std::string sql_span(std::string_view id, std::string_view table, int start) {
  return fmt::format(R"({{"id":"{}","kind":"sql","name":"SELECT {}","start":{},"duration":10,)"
                     R"("attrs":{{"db.statement":"SELECT * FROM {}"}}}})",
                     id, table, start, table);
}

// What a GroupRow is about: its page's identity key (an endpoint is "METHOD /route").
std::string label(const json::Object& row) {
  // Takes the first key present. An endpoint row has none of these (graphql_operations is another
  // key), so it falls through to method and route, as in "GET /orders/{id}".
  for (const char* key : {"task", "operation", "consumer", "job", "rpc"}) {
    if (const json::Value* value = row.find(key)) return *value->as_string();
  }
  return *row.find("method")->as_string() + " " + *row.find("route")->as_string();
}

// Keeps the order of the rows, so comparing labels checks the sorting as well as the selection.
Labels labels(const std::vector<json::Object>& rows) {
  Labels out;
  for (const json::Object& row : rows) out.push_back(label(row));
  return out;
}

// The whole answer becomes one text, so an extra, missing or changed field fails the comparison.
std::string compact(const std::vector<json::Object>& rows) {
  return json::to_compact(json::Array(rows.begin(), rows.end()));
}

// The page's rows, read with one range after reading them in ranges of one, two and three traces
// (the same answer, else a test failure).
std::expected<std::vector<GroupRow>, StoreError> read_page(PageFunction page, const StoreReader& reader,
                                                           std::string_view search, std::int64_t limit) {
  return testing::read_with_every_range_size([&] { return page(reader, search, limit); },
                                             [](const auto& answer) { return testing::answer_text(answer); });
}

// Every kind of work once or more, as the SDKs send it, starts 1001 to 1043.
class GroupedPages : public ::testing::Test {
 protected:
  // Some traces are here to be left out or to cross pages. H4 has no route, so the endpoints page
  // skips it. H5 and G3 are http traces with an operation, so they count on both the endpoints and
  // GraphQL pages. G2 is a websocket with an operation but no view, so only GraphQL lists it. The
  // array order is the stored order, which settles ties.
  void SetUp() override {
    const std::vector<std::string> docs = {
        trace("H1", "http", "GET /orders/{id}", 1001, 100, R"("http.method":"GET","http.route":"/orders/{id}")"),
        trace("H2", "http", "POST /orders/{id}", 1002, 300,
              R"("http.method":"POST","http.route":"/orders/{id}","http.status_code":503)"),
        trace("H3", "http", "GET /orders/{id}", 1003, 200, R"("http.method":"GET","http.route":"/orders/{id}")", "ok",
              sql_span("s1", "a", 1003) + "," + sql_span("s2", "b", 1004)),
        trace("H4", "http", "GET /health", 1004, 50, R"("http.method":"GET")"),
        trace("H5", "http", "GraphQL query Orders", 1005, 400,
              R"("http.method":"POST","http.route":"/graphql","graphql.operation":"query Orders",)"
              R"("graphql.operation.type":"query","graphql.operation.name":"Orders")"),
        trace("G2", "websocket", "graphql over a socket", 1006, 100,
              R"("graphql.operation":"query Orders","graphql.operation.type":"query")"),
        trace("G3", "http", "graphql mutation AddItem", 1007, 600,
              R"("http.method":"POST","http.route":"/graphql","graphql.operation":"mutation AddItem",)"
              R"("graphql.operation.type":"mutation")"),
        trace("T1", "task", "send_mail", 1011, 50,
              R"("task.state":"SUCCESS","task.queue":"mail","task.system":"rq","task.queue_wait":2000000)"),
        trace("T2", "task", "send_mail", 1012, 70, R"("task.state":"RETRY","task.queue":"mail","task.queue_wait":300)"),
        trace("T3", "task", "send mail digest", 1013, 10,
              R"("task.state":"FAILURE","task.queue":"default","task.queue_wait":"soon")"),
        trace("T4", "task", "send weekly mail", 1014, 20, R"("task.state":"SUCCESS")"),
        trace("W1", "websocket", "chat", 1021, 5,
              R"("code.view":"chat.ChatConsumer","ws.event":"connect","ws.path":"/ws/chat/1","http.path":"/ws/chat/1")"),
        trace("W2", "websocket", "chat", 1022, 6,
              R"("code.view":"chat.ChatConsumer","ws.event":"receive","ws.path":"/ws/chat/1")"),
        trace("W3", "websocket", "chat", 1023, 7, R"("code.view":"chat.ChatConsumer","ws.event":null)"),
        trace("J1", "command", "migrate", 1031, 1000, R"("command.name":"migrate")"),
        trace("J2", "command", "nightly_report", 1032, 2000, "", "error"),
        trace("R1", "rpc", "/shop.Orders/Get", 1041, 5, R"("rpc.system":"grpc")"),
        trace("R2", "rpc", "/shop.Orders/List", 1042, 9, R"("rpc.system":"grpc")"),
        trace("R3", "rpc", "/shop.Users/Get", 1043, 5, ""),
    };
    store_.write(fmt::format("[{}]", fmt::join(docs, ",")));
  }

  WrittenStore store_;
};

// Groups with equal totals come in stored order: GET /orders/{id} is 100 + 200 = 300 and POST is
// 300, and GET leads because H1 was stored before H2. H1 has no queries and H3 has two, so
// avg_queries is 1.0.
TEST_F(GroupedPages, EveryPageGroupsItsTracesBusiestFirst) {
  struct Case {
    const char* name;
    PageFunction page;
    const char* want;
  };
  // Of two values the percentiles take the larger: durations 50 and 70 give a p50 of 70, waits 300
  // and 2000000 give 2000000. send_mail has its system from T1, while a task group that names none
  // shows celery. The mutation (600) leads query Orders (400 + 100 = 500), whose name comes from
  // H5 since G2 has none. The websocket total is 5 + 6 + 7 = 18.
  const Case cases[] = {
      {"endpoints: GET and POST of one route apart, no row for a trace without route", endpoints_page,
       R"([{"avg_queries":0.0,"calls":2,"errors":0,"graphql_operations":2,"last_seen":1007,"method":"POST",)"
       R"("p50":600,"p95":600,"route":"/graphql","total":1000,"with_issues":0},)"
       R"({"avg_queries":1.0,"calls":2,"errors":0,"graphql_operations":0,"last_seen":1003,"method":"GET",)"
       R"("p50":200,"p95":200,"route":"/orders/{id}","total":300,"with_issues":0},)"
       R"({"avg_queries":0.0,"calls":1,"errors":1,"graphql_operations":0,"last_seen":1002,"method":"POST",)"
       R"("p50":300,"p95":300,"route":"/orders/{id}","total":300,"with_issues":0}])"},
      {"tasks: states, waits (a text wait is none) and queues", tasks_page,
       R"([{"avg_queries":0.0,"failures":0,"last_seen":1012,"p50":70,"p95":70,"queues":["mail"],"retries":1,)"
       R"("runs":2,"system":"rq","task":"send_mail","total":120,"wait_p50":2000000,"wait_p95":2000000,)"
       R"("with_issues":1},)"
       R"({"avg_queries":0.0,"failures":0,"last_seen":1014,"p50":20,"p95":20,"queues":[],"retries":0,"runs":1,)"
       R"("system":"celery","task":"send weekly mail","total":20,"wait_p50":null,"wait_p95":null,)"
       R"("with_issues":0},)"
       R"({"avg_queries":0.0,"failures":1,"last_seen":1013,"p50":10,"p95":10,"queues":["default"],"retries":0,)"
       R"("runs":1,"system":"celery","task":"send mail digest","total":10,"wait_p50":null,"wait_p95":null,)"
       R"("with_issues":0}])"},
      {"graphql: one operation over two kinds of trace", graphql_page,
       R"([{"avg_queries":0.0,"calls":1,"errors":0,"last_seen":1007,"name":null,"operation":"mutation AddItem",)"
       R"("p50":600,"p95":600,"total":600,"type":"mutation","with_issues":0},)"
       R"({"avg_queries":0.0,"calls":2,"errors":0,"last_seen":1006,"name":"Orders","operation":"query Orders",)"
       R"("p50":400,"p95":400,"total":500,"type":"query","with_issues":0}])"},
      {"websockets: a null event is delivered", websockets_page,
       R"([{"avg_queries":0.0,"connections":1,"consumer":"chat.ChatConsumer","delivered":1,)"
       R"("disconnects":0,"errors":0,"last_seen":1023,"p50":6,"p95":7,"paths":["/ws/chat/1"],"received":1,)"
       R"("total":18,"with_issues":0}])"},
      {"jobs: manage.py and custom", jobs_page,
       R"([{"avg_queries":0.0,"failures":1,"job":"nightly_report","last_seen":1032,"p50":2000,"p95":2000,)"
       R"("runs":1,"source":"custom","total":2000,"with_issues":0},)"
       R"({"avg_queries":0.0,"failures":0,"job":"migrate","last_seen":1031,"p50":1000,"p95":1000,"runs":1,)"
       R"("source":"manage.py","total":1000,"with_issues":0}])"},
      {"rpc: totals 5, 9, 5 come out 9 and then the 5s in first-seen order", rpc_page,
       R"([{"avg_queries":0.0,"calls":1,"failures":0,"last_seen":1042,"p50":9,"p95":9,"rpc":"/shop.Orders/List",)"
       R"("system":"grpc","total":9,"with_issues":0},)"
       R"({"avg_queries":0.0,"calls":1,"failures":0,"last_seen":1041,"p50":5,"p95":5,"rpc":"/shop.Orders/Get",)"
       R"("system":"grpc","total":5,"with_issues":0},)"
       R"({"avg_queries":0.0,"calls":1,"failures":0,"last_seen":1043,"p50":5,"p95":5,"rpc":"/shop.Users/Get",)"
       R"("system":null,"total":5,"with_issues":0}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No page has more than three groups here, so a limit of 10 cuts nothing.
    auto rows = read_page(c.page, store_.reader(), "", 10);
    ASSERT_TRUE(rows) << rows.error().text();
    EXPECT_EQ(compact(*rows), c.want);
  }
}

TEST_F(GroupedPages, SearchesAndLimitsNarrowThePage) {
  struct Case {
    PageFunction page;
    const char* search;
    std::int64_t limit;
    Labels want;
  };
  // Limit 2 cuts between two groups tied at 5 and keeps the one stored first. The starts lie far
  // before the last hour, so since:1h finds nothing. "send mail" is a phrase with a real space, so
  // neither send_mail nor "send weekly mail" matches. In task:send_* the underscore is literal; as
  // a LIKE wildcard it would let "send mail digest" in.
  const Case cases[] = {
      {rpc_page, "", 0, {}},
      {rpc_page, "", -1, {}},
      {rpc_page, "", 2, {"/shop.Orders/List", "/shop.Orders/Get"}},
      {rpc_page, "", 100, {"/shop.Orders/List", "/shop.Orders/Get", "/shop.Users/Get"}},
      {rpc_page, "system:grpc", 10, {"/shop.Orders/List", "/shop.Orders/Get"}},
      {rpc_page, "orders", 10, {"/shop.Orders/List", "/shop.Orders/Get"}},
      {rpc_page, "since:1h", 10, {}},
      {endpoints_page, "method:get", 10, {"GET /orders/{id}"}},
      {endpoints_page, "method:POST route:/graphql", 10, {"POST /graphql"}},
      {endpoints_page, "orders", 10, {"GET /orders/{id}", "POST /orders/{id}"}},
      {tasks_page, "state:retry", 10, {"send_mail"}},
      {tasks_page, "send mail", 10, {"send mail digest"}},
      {tasks_page, "system:rq", 10, {"send_mail"}},
      {tasks_page, "system:RQ", 10, {}},
      {tasks_page, "queue:default", 10, {"send mail digest"}},
      {tasks_page, "task:send_*", 10, {"send_mail"}},
      {graphql_page, "type:query", 10, {"query Orders"}},
      {graphql_page, "orders", 10, {"query Orders"}},
      {websockets_page, "consumer:chat.*", 10, {"chat.ChatConsumer"}},
      {websockets_page, "ws/chat", 10, {"chat.ChatConsumer"}},  // the trace's path
      {websockets_page, "chatconsumer", 10, {"chat.ChatConsumer"}},
      {websockets_page, "event:disconnect", 10, {}},
      {jobs_page, "source:manage.py", 10, {"migrate"}},
      {jobs_page, "source:custom", 10, {"nightly_report"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} (limit {})", c.search, c.limit));
    auto rows = read_page(c.page, store_.reader(), c.search, c.limit);
    ASSERT_TRUE(rows) << rows.error().text();
    EXPECT_EQ(labels(*rows), c.want);
  }

  // The filtered group counts only the traces that match.
  auto retries = read_page(tasks_page, store_.reader(), "state:RETRY", 10);
  ASSERT_TRUE(retries) << retries.error().text();
  ASSERT_EQ(retries->size(), 1u);
  // send_mail has two runs, but only T2 is a retry.
  EXPECT_EQ(json::to_compact(*(*retries)[0].find("runs")), "1");
  // T1, which names rq, is filtered out, and T2 names no system, so the group shows celery where
  // the unfiltered page shows rq.
  EXPECT_EQ(json::to_compact(*(*retries)[0].find("system")), "\"celery\"");
}

// Numbers, an array, an object and a fraction stand where the pages look for text or whole
// numbers. The read must still succeed, with such a value turned into text or left out.
TEST(GroupedPagesInput, AttributesOfUnexpectedKindsAreReadNotRefused) {
  WrittenStore store;
  store.write(fmt::format(
      "[{}]",
      fmt::join(std::vector<std::string>{
                    trace("N1", "http", "a", 1, 10, R"("graphql.operation":5,"graphql.operation.type":["query"])"),
                    trace("N2", "task", "b", 2, 20, R"("graphql.operation":"5","task.queue_wait":2.5)"),
                    trace("N3", "task", "b", 3, 30, R"("task.queue_wait":{"ms":3},"task.state":7,"task.queue":0)"),
                    // The sum of these durations passes the signed 64-bit range and wraps.
                    trace("N4", "rpc", "huge", 4, 9223372036854775807, ""),
                    trace("N5", "rpc", "huge", 5, 2, ""),
                },
                ",")));

  // The number 5 of N1 and the text "5" of N2 fall into one operation over an http and a task
  // trace: 2 calls, 10 + 20 = 30. The array type comes out as its JSON text.
  auto graphql = read_page(graphql_page, store.reader(), "", 10);
  ASSERT_TRUE(graphql) << graphql.error().text();
  EXPECT_EQ(compact(*graphql),
            R"([{"avg_queries":0.0,"calls":2,"errors":0,"last_seen":2,"name":null,"operation":"5","p50":20,)"
            R"("p95":20,"total":30,"type":"[\"query\"]","with_issues":0}])");
  // Neither the fraction nor the object counts as a wait, so both wait percentiles are null, and
  // the queue 0 adds nothing to queues. Both runs still count: 20 + 30 = 50.
  auto tasks = read_page(tasks_page, store.reader(), "", 10);
  ASSERT_TRUE(tasks) << tasks.error().text();
  EXPECT_EQ(compact(*tasks),
            R"([{"avg_queries":0.0,"failures":0,"last_seen":3,"p50":30,"p95":30,"queues":[],"retries":0,"runs":2,)"
            R"("system":"celery","task":"b","total":50,"wait_p50":null,"wait_p95":null,"with_issues":0}])");
  // 9223372036854775807 + 2 wraps to -9223372036854775807. The percentiles come from the single
  // durations, so they keep the large value.
  auto rpc = read_page(rpc_page, store.reader(), "", 10);
  ASSERT_TRUE(rpc) << rpc.error().text();
  EXPECT_EQ(compact(*rpc),
            R"([{"avg_queries":0.0,"calls":2,"failures":0,"last_seen":5,"p50":9223372036854775807,)"
            R"("p95":9223372036854775807,"rpc":"huge","system":null,"total":-9223372036854775807,"with_issues":0}])");
}

// A page reads its traces in start order within each range, while a group takes its values and its
// place among equal totals from its trace stored first: here the later trace of each pair.
TEST(GroupedPagesInput, TheTraceStoredFirstDecidesWhateverItsStart) {
  WrittenStore store;
  // Stored first, but with the later starts, 50 and 60.
  store.write(fmt::format("[{},{}]", trace("L1", "task", "b", 50, 20, R"("task.system":"rq")"),
                          trace("L2", "rpc", "late", 60, 5, R"("rpc.system":"grpc")")));
  // Stored second with starts 10 and 5, so a read in start order meets these before L1 and L2.
  store.write(fmt::format("[{},{}]", trace("E1", "task", "b", 10, 30, R"("task.system":"sys")"),
                          trace("E2", "rpc", "early", 5, 5, "")));

  // The system is rq from L1, not sys from E1. Values that do not depend on order cover both
  // traces: last_seen is the larger start, 50, and the total is 20 + 30 = 50.
  auto tasks = read_page(tasks_page, store.reader(), "", 10);
  ASSERT_TRUE(tasks) << tasks.error().text();
  EXPECT_EQ(compact(*tasks),
            R"([{"avg_queries":0.0,"failures":0,"last_seen":50,"p50":30,"p95":30,"queues":[],"retries":0,"runs":2,)"
            R"("system":"rq","task":"b","total":50,"wait_p50":null,"wait_p95":null,"with_issues":0}])");
  // Both totals are 5, so late leads because it was stored first; start order would turn the two
  // round.
  auto rpc = read_page(rpc_page, store.reader(), "", 10);
  ASSERT_TRUE(rpc) << rpc.error().text();
  EXPECT_EQ(labels(*rpc), (Labels{"late", "early"}));
}

TEST(GroupedPagesErrors, ARefusedSearchIsAnsweredBeforeTheStoreIsOpened) {
  testing::TempDir dir;
  // Nothing is written in this test, so the path names a file that does not exist.
  const StoreReader absent(dir.path() / "traces.v19.sqlite3");
  struct Case {
    PageFunction page;
    const char* search;
    const char* message;
  };
  // The refusals are of three sorts: a key the page lacks, an operator the key does not take, and
  // a time that cannot be read. Keys belong to pages: queue is refused on endpoints and method on
  // tasks, though each is valid on the other. The websockets page has no path key, even though its
  // free text searches the path.
  const Case cases[] = {
      {endpoints_page, "queue:mail", "Unknown filter 'queue'. Use one of: method, route, service, since, until"},
      {tasks_page, "method:get", "Unknown filter 'method'. Use one of: queue, service, since, state, system, task, until"},
      {graphql_page, "type>1", "type supports only : and !="},
      {websockets_page, "path:/ws", "Unknown filter 'path'. Use one of: consumer, event, service, since, until"},
      {jobs_page, "until:later", "until expects a time like 15m, 2h, 1d or 2026-10-07T13:30, got 'later'"},
      {rpc_page, "since>1h", "since supports only :, like since:15m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.search);
    auto rows = c.page(absent, c.search, 10);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().kind, StoreError::Kind::kSearch);
    EXPECT_EQ(rows.error().message, c.message);
  }
  // Had a refused search got as far as creating the store, the file would be here now.
  EXPECT_FALSE(std::filesystem::exists(absent.path()));

  // A valid search on a file without the schema reaches SQLite.
  auto rows = rpc_page(absent, "", 10);
  // The empty search compiles, so this call gets as far as the store and the error changes kind.
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().kind, StoreError::Kind::kSqlite);
}

// A page of one kind walks only that kind's traces: the kind it walks is the one its condition asks for.
TEST(GroupedPagesDescription, EachPageIsFoundByItsSchemaNameAndWalksItsKind) {
  const std::pair<const char*, const char*> pages[] = {
      {"endpoints", "http"}, {"tasks", "task"}, {"graphql", ""},
      {"websockets", "websocket"}, {"jobs", "command"}, {"rpc", "rpc"},
  };
  for (const auto& [name, kind] : pages) {
    SCOPED_TRACE(name);
    auto page = grouped_page_description(name);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->name, name);
    EXPECT_EQ(page->kind, kind);
    // A page with a kind must have a condition that begins with it, at position 0. GraphQL must
    // not have one anywhere (npos), or it would lose the other kinds its walk reads.
    EXPECT_EQ(page->where.find("kind = "), std::string_view(kind).empty() ? std::string::npos : 0u);
    if (!std::string_view(kind).empty()) {
      // If a page walked task traces but asked for 'rpc', no row would pass and the page would be
      // empty without an error.
      EXPECT_NE(page->where.find(fmt::format("'{}'", kind)), std::string::npos);
    }
  }
  // No grouped page has this name, so the lookup gives nullopt.
  EXPECT_FALSE(grouped_page_description("traces"));
}

}  // namespace
}  // namespace qb::store
