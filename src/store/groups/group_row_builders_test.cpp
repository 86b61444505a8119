/*
 * Pins the exact JSON of the rows that the grouped pages and the traces overview build from a
 * group. Each case goes from JSON texts to row objects, from these to a group that points at them,
 * and through one builder to compact text. The tables cover the percentile index, rounding,
 * wrapping sums, values of unexpected kinds and the columns taken from the first row.
 */
#include "store/groups/group_row_builders.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "store/groups/overview_rows.hpp"

namespace qb::store {
namespace {

// Rows as a page query gives them, each from its JSON text.
std::vector<RowObject> rows_of(const std::vector<std::string>& texts) {
  // A text that is not an object fails the test and is skipped, so the later rows move up one
  // place.
  std::vector<RowObject> rows;
  for (const std::string& text : texts) {
    auto value = json::parse(text);
    if (!value || value->as_object() == nullptr) {
      ADD_FAILURE() << "not an object: " << text;
      continue;
    }
    rows.push_back(*value->as_object());
  }
  return rows;
}

// A group of `rows`, which must outlive it.
PageGroup group_of(std::string key, const std::vector<RowObject>& rows) {
  // The group keeps pointers to the elements, so `rows` must neither be destroyed nor grow while
  // the group is in use.
  PageGroup group{std::move(key), {}};
  for (const RowObject& row : rows) group.rows.push_back(&row);
  return group;
}

// Rows whose durations run from `first` to `last`.
std::vector<std::string> durations(int first, int last) {
  // Only the duration is set; the builders read the other numbers as 0 and the other columns as
  // null. Both ends are included, so 1 to 10 makes ten rows.
  std::vector<std::string> rows;
  for (int d = first; d <= last; ++d) rows.push_back(fmt::format(R"({{"duration":{}}})", d));
  return rows;
}

using Builder = json::Object (*)(const PageGroup&);

// Calls the builders through their group form, which feeds the rows to the same accumulators that
// pages use when they add rows one at a time.
TEST(GroupRowBuilders, EachGroupSerializesToItsRow) {
  struct Case {
    const char* name;
    Builder build;
    // A std::string, because an endpoint key contains U+0000, at which a plain literal would end.
    // Such a key is built with its length: 3 for GET, 1 for the separator and 12 for the route
    // make 16.
    std::string key;
    // The order matters: the first text is the row whose source, system, name or type the group
    // shows.
    std::vector<std::string> rows;
    // The members stand in name order, not in the order in which the builder sets them.
    const char* want;
  };
  // The runs of durations pin the percentile index min(n - 1, trunc(n x q)). For p95, 20 rows give
  // index 19 and the value 20; 21 rows give trunc(19.95) = 19, again the value 20; 100 rows give
  // index 95 and the value 96. For p50, 10 rows give index 5 and the value 6, the upper of the two
  // middle values.
  const Case cases[] = {
      {"durations 1 to 10", rpc_group_row, "r", durations(1, 10),
       R"({"avg_queries":0.0,"calls":10,"failures":0,"last_seen":0,"p50":6,"p95":10,"rpc":"r","system":null,)"
       R"("total":55,"with_issues":0})"},
      {"durations 1 to 20", job_group_row, "j", durations(1, 20),
       R"({"avg_queries":0.0,"failures":0,"job":"j","last_seen":0,"p50":11,"p95":20,"runs":20,"source":null,)"
       R"("total":210,"with_issues":0})"},
      {"durations 1 to 21", rpc_group_row, "r", durations(1, 21),
       R"({"avg_queries":0.0,"calls":21,"failures":0,"last_seen":0,"p50":11,"p95":20,"rpc":"r","system":null,)"
       R"("total":231,"with_issues":0})"},
      {"durations 1 to 100", rpc_group_row, "r", durations(1, 100),
       R"({"avg_queries":0.0,"calls":100,"failures":0,"last_seen":0,"p50":51,"p95":96,"rpc":"r","system":null,)"
       R"("total":5050,"with_issues":0})"},
      {"durations 10 and 30, first row's source and system", job_group_row, "j",
       {R"({"duration":30,"source":"manage.py","start":5})", R"({"duration":10,"source":"custom","start":9})"},
       R"({"avg_queries":0.0,"failures":0,"job":"j","last_seen":9,"p50":30,"p95":30,"runs":2,)"
       R"("source":"manage.py","total":40,"with_issues":0})"},
      {"one row: queries with one decimal, issues, start, status failures", rpc_group_row, "r",
       {R"({"duration":700,"queries":3,"issues":2,"start":1234,"status":"error","system":"grpc"})"},
       R"({"avg_queries":3.0,"calls":1,"failures":1,"last_seen":1234,"p50":700,"p95":700,"rpc":"r",)"
       R"("system":"grpc","total":700,"with_issues":1})"},
      {"queries 1 and 2", job_group_row, "j", {R"({"duration":1,"queries":1})", R"({"duration":1,"queries":2})"},
       R"({"avg_queries":1.5,"failures":0,"job":"j","last_seen":0,"p50":1,"p95":1,"runs":2,"source":null,)"
       R"("total":2,"with_issues":0})"},
      {"queries 1, 1, 2 and issues 0, 2, 5", graphql_group_row, "op",
       {R"({"duration":1,"queries":1,"issues":0,"status":"ok","type":"query","name":"Orders"})",
        R"({"duration":2,"queries":1,"issues":2,"status":"error","type":"mutation","name":"Other"})",
        R"({"duration":3,"queries":2,"issues":5,"status":"ERROR"})"},
       R"({"avg_queries":1.3,"calls":3,"errors":1,"last_seen":0,"name":"Orders","operation":"op","p50":2,)"
       R"("p95":3,"total":6,"type":"query","with_issues":2})"},
      {"task states, waits with a null, queues", task_group_row, "send_mail",
       {R"({"duration":1,"state":"FAILURE","wait":5,"queue":"b","system":"rq"})",
        R"({"duration":1,"state":"RETRY","wait":null,"queue":null})",
        R"({"duration":1,"state":"failure","wait":7,"queue":"a"})",
        R"({"duration":1,"state":"SUCCESS","wait":"9","queue":"b"})"},
       R"({"avg_queries":0.0,"failures":1,"last_seen":0,"p50":1,"p95":1,"queues":["a","b"],"retries":1,)"
       R"("runs":4,"system":"rq","task":"send_mail","total":4,"wait_p50":7,"wait_p95":7,"with_issues":0})"},
      {"no integer wait: wait percentiles null; first system null", task_group_row, "t",
       {R"({"duration":4,"wait":1.5,"system":null})", R"({"duration":8,"wait":"3","system":"rq"})"},
       R"({"avg_queries":0.0,"failures":0,"last_seen":0,"p50":8,"p95":8,"queues":[],"retries":0,"runs":2,)"
       R"("system":"celery","task":"t","total":12,"wait_p50":null,"wait_p95":null,"with_issues":0})"},
      {"first system empty text", task_group_row, "t", {R"({"duration":1,"system":""})", R"({"system":"rq"})"},
       R"({"avg_queries":0.0,"failures":0,"last_seen":0,"p50":1,"p95":1,"queues":[],"retries":0,"runs":2,)"
       R"("system":"celery","task":"t","total":1,"wait_p50":null,"wait_p95":null,"with_issues":0})"},
      {"first system 0", task_group_row, "t", {R"({"duration":1,"system":0})"},
       R"({"avg_queries":0.0,"failures":0,"last_seen":0,"p50":1,"p95":1,"queues":[],"retries":0,"runs":1,)"
       R"("system":"celery","task":"t","total":1,"wait_p50":null,"wait_p95":null,"with_issues":0})"},
      {"websocket events with a null", websocket_group_row, "chat.Consumer",
       {R"({"duration":1,"event":"connect","ws_path":"/ws/b"})", R"({"duration":1,"event":"receive","ws_path":""})",
        R"({"duration":1,"event":"receive","ws_path":"/ws/a"})", R"({"duration":1,"event":"disconnect"})",
        R"({"duration":1,"event":null,"status":"error"})", R"({"duration":1,"event":"chat.message"})"},
       R"({"avg_queries":0.0,"connections":1,"consumer":"chat.Consumer","delivered":2,"disconnects":1,)"
       R"("errors":1,"last_seen":0,"p50":1,"p95":1,"paths":["/ws/a","/ws/b"],"received":2,"total":6,)"
       R"("with_issues":0})"},
      {"endpoint: http_status 503 is an error, 499 not; operations counted", endpoint_group_row,
       std::string("GET\0/orders/{id}", 16),
       {R"({"duration":1,"http_status":503,"status":"ok","operation":null})",
        R"({"duration":1,"http_status":499,"operation":"GraphQL A"})",
        R"({"duration":1,"status":"error","operation":"GraphQL A"})", R"({"duration":1,"operation":"GraphQL B"})"},
       R"({"avg_queries":0.0,"calls":4,"errors":2,"graphql_operations":2,"last_seen":0,"method":"GET",)"
       R"("p50":1,"p95":1,"route":"/orders/{id}","total":4,"with_issues":0})"},
      {"endpoint key without a separator", endpoint_group_row, "odd", {R"({"duration":1})"},
       R"({"avg_queries":0.0,"calls":1,"errors":0,"graphql_operations":0,"last_seen":0,"method":"",)"
       R"("p50":1,"p95":1,"route":"","total":1,"with_issues":0})"},
      {"durations whose sum passes the signed range wrap", rpc_group_row, "r",
       {R"({"duration":9223372036854775807})", R"({"duration":2})"},
       R"({"avg_queries":0.0,"calls":2,"failures":0,"last_seen":0,"p50":9223372036854775807,)"
       R"("p95":9223372036854775807,"rpc":"r","system":null,"total":-9223372036854775807,"with_issues":0})"},
      {"values of unexpected kinds read as 0", rpc_group_row, "r",
       {R"({"duration":"5","queries":1.5,"issues":"x","start":2.0})"},
       R"({"avg_queries":0.0,"calls":1,"failures":0,"last_seen":0,"p50":0,"p95":0,"rpc":"r","system":null,)"
       R"("total":0,"with_issues":0})"},
  };
  // Some wanted values worked out: queries 1, 1 and 2 average 4 / 3, rounded to 1.3. Of the waits
  // 5, null, 7 and "9" only 5 and 7 are integers, and index trunc(2 x 0.5) = 1 makes the p50 7.
  // The greatest signed value plus 2 is 2^63 + 1, which wraps to -(2^63 - 1). States and statuses
  // match by exact case, so "failure" and "ERROR" count for nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Held in a local because the group passed to the builder only points at these rows.
    const std::vector<RowObject> rows = rows_of(c.rows);
    EXPECT_EQ(json::to_compact(c.build(group_of(c.key, rows))), c.want);
  }
}

// The overview rows take their kind and name from the key text, not from the rows, which is why
// the rows here carry neither.
TEST(OverviewRows, GroupAndKindRowsSerializeWithTheirStatistics) {
  struct Case {
    const char* name;
    // The kind, U+0000 and the label, with the length given so that the text does not end at the
    // separator.
    std::string key;
    std::vector<std::string> rows;
    const char* group_row;
  };
  // A row is slow from a duration of 500000 on, so 600000 and 500000 count and 499999 does not.
  // The two errors of the first case come from different columns, http_status 500 and status
  // "error". The rows carry columns that their kind does not show: the http row leaves out its
  // view, the task row its method, route and view, and the websocket row its method and route.
  // What is shown comes from the first row, as /a and chat.Consumer do.
  const Case cases[] = {
      {"slow from 500000, an http_status of 500 is an error", std::string("http\0GET /a", 11),
       {R"({"duration":600000,"http_status":500,"method":"GET","route":"/a","view":"v"})",
        R"({"duration":500000,"method":"POST","route":"/b"})", R"({"duration":499999,"status":"error"})"},
       R"({"calls":3,"errors":2,"kind":"http","method":"GET","name":"GET /a","p95":600000,"route":"/a","slow":2,)"
       R"("view":null})"},
      {"a task has no method, route or view", std::string("task\0send", 9),
       {R"({"duration":1,"method":"GET","route":"/a","view":"v"})"},
       R"({"calls":1,"errors":0,"kind":"task","method":null,"name":"send","p95":1,"route":null,"slow":0,)"
       R"("view":null})"},
      {"a websocket has its first view", std::string("websocket\0chat", 14),
       {R"({"duration":1,"method":"GET","route":"/a","view":"chat.Consumer"})", R"({"duration":2,"view":"other"})"},
       R"({"calls":2,"errors":0,"kind":"websocket","method":null,"name":"chat","p95":2,"route":null,"slow":0,)"
       R"("view":"chat.Consumer"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<RowObject> rows = rows_of(c.rows);
    EXPECT_EQ(json::to_compact(overview_group_row(group_of(c.key, rows))), c.group_row);
  }

  // A kind row's key is the kind alone, without a separator. The p95 follows the same index rule
  // as above: index 19 of 20 rows, then index 95 of 100.
  const std::vector<RowObject> twenty = rows_of(durations(1, 20));
  EXPECT_EQ(json::to_compact(overview_kind_row(group_of("http", twenty))),
            R"({"calls":20,"errors":0,"kind":"http","p95":20,"slow":0})");
  const std::vector<RowObject> hundred = rows_of(durations(1, 100));
  EXPECT_EQ(json::to_compact(overview_kind_row(group_of("task", hundred))),
            R"({"calls":100,"errors":0,"kind":"task","p95":96,"slow":0})");
  // Statistics of no rows are zeros, the p95 included, unlike a task's wait percentiles, which are
  // null when there are no waits.
  EXPECT_EQ(json::to_compact(overview_stats({})), R"({"calls":0,"errors":0,"p95":0,"slow":0})");
}

}  // namespace
}  // namespace qb::store
