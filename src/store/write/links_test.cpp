#include "store/write/links.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "store/testing/store_test_support.hpp"
#include "store/write/batch_writer.hpp"
#include "store/write/detail/link_searches.hpp"
#include "store/write/store_file.hpp"

namespace qb::store {
namespace {

using testing::dump;
using testing::received;
using testing::trace_doc;

std::string enqueuer(std::string_view id, std::string_view task_id_json, std::string_view span = "e1") {
  return trace_doc(id, 1, fmt::format(R"("spans": [{{"id": "{}", "kind": "task.enqueue", "name": "send",
      "start": 1, "attrs": {{"task.id": {}}}}}])", span, task_id_json));
}

std::string task_run(std::string_view id, std::string_view task_id_json, std::string_view own_links = "") {
  std::string doc = fmt::format(R"({{"id": "{}", "kind": "task", "name": "send", "start": 2,
      "attrs": {{"task.id": {}}}, "links": [{}]}})", id, task_id_json, own_links);
  return doc;
}

class LinksTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }
  // An empty store in a new directory, for each case of a table.
  void fresh() {
    store_.reset();
    dir_ = std::make_unique<testing::TempDir>();
    auto opened = open_store(store_path(dir_->path()));
    ASSERT_TRUE(opened.has_value());
    store_.emplace(std::move(*opened));
  }
  void write(const std::string& doc) {
    auto done = write_batch(*store_, std::vector{received(doc)});
    ASSERT_TRUE(done.has_value()) << done.error().text();
  }
  std::string links() { return dump(store_->connection(), "SELECT * FROM links ORDER BY rowid"); }

  std::unique_ptr<testing::TempDir> dir_;
  std::optional<Store> store_;
};

TEST_F(LinksTest, TaskRunIsLinkedToItsEnqueueWhicheverArrivesSecond) {
  struct Case {
    const char* name;
    std::vector<std::string> docs;
    const char* links;
  };
  const Case cases[] = {
      {"enqueue first", {enqueuer("E", R"("t-1")"), task_run("R", R"("t-1")")}, "'R' | 'enqueued_by' | 'E' | 'e1'\n"},
      {"run first", {task_run("R", R"("t-1")"), enqueuer("E", R"("t-1")")}, "'R' | 'enqueued_by' | 'E' | 'e1'\n"},
      {"number task id", {enqueuer("E", "42"), task_run("R", R"("42")")}, "'R' | 'enqueued_by' | 'E' | 'e1'\n"},
      {"other task id", {enqueuer("E", R"("t-1")"), task_run("R", R"("t-2")")}, ""},
      {"run that is not a task", {enqueuer("E", R"("t-1")"), trace_doc("R", 2, R"("attrs": {"task.id": "t-1"})")}, ""},
      {"falsy task id", {enqueuer("E", "0"), task_run("R", "0")}, ""},
      {"run linked by its SDK",
       {enqueuer("E", R"("t-1")"), task_run("R", R"("t-1")", R"({"kind": "enqueued_by", "trace_id": "Q", "span_id": "q"})")},
       "'R' | 'enqueued_by' | 'Q' | 'q'\n"},
      {"two enqueues before the run, a third after",
       {enqueuer("E1", R"("t-1")", "a"), enqueuer("E2", R"("t-1")", "b"), task_run("R", R"("t-1")"),
        enqueuer("E3", R"("t-1")", "c")},
       "'R' | 'enqueued_by' | 'E1' | 'a'\n'R' | 'enqueued_by' | 'E2' | 'b'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    for (const std::string& doc : c.docs) write(doc);
    EXPECT_EQ(links(), c.links);
  }
}

TEST_F(LinksTest, TaskRunsAreRecordedOnlyWithoutAnSdkLink) {
  write(task_run("R1", "42"));
  write(task_run("R2", R"("x")", R"({"kind": "enqueued_by", "trace_id": "Q", "span_id": "q"})"));
  EXPECT_EQ(dump(store_->connection(), "SELECT * FROM task_runs"), "'42' | 'R1'\n");
}

std::string w3c_caller(std::string_view id, std::string_view w3c_trace, std::string_view span_attrs) {
  return trace_doc(id, 1, fmt::format(R"("attrs": {{"w3c.trace_id": "{}"}},
      "spans": [{{"id": "c1", "kind": "http.client", "name": "GET", "start": 1, "attrs": {}}}])", w3c_trace, span_attrs));
}

std::string w3c_callee(std::string_view id, std::string_view w3c_trace, std::string_view parent) {
  return trace_doc(id, 2, fmt::format(R"("attrs": {{"w3c.trace_id": "{}", "w3c.parent_span_id": "{}"}})", w3c_trace, parent));
}

TEST_F(LinksTest, CalledTraceIsLinkedToTheCallingSpanWhicheverArrivesSecond) {
  const std::string out_span = R"({"w3c.span_id": "sp1", "server.address": "api", "server.port": 8000})";
  struct Case {
    const char* name;
    std::vector<std::string> docs;
    const char* links;
  };
  const Case cases[] = {
      {"caller first", {w3c_caller("A", "w1", out_span), w3c_callee("B", "w1", "sp1")}, "'B' | 'called_by' | 'A' | 'c1'\n"},
      {"callee first", {w3c_callee("B", "w1", "sp1"), w3c_caller("A", "w1", out_span)}, "'B' | 'called_by' | 'A' | 'c1'\n"},
      {"another W3C trace", {w3c_caller("A", "w1", out_span), w3c_callee("B", "w2", "sp1")}, ""},
      {"another span", {w3c_caller("A", "w1", out_span), w3c_callee("B", "w1", "sp2")}, ""},
      {"a second caller adds nothing",
       {w3c_callee("B", "w1", "sp1"), w3c_caller("A", "w1", out_span), w3c_caller("C", "w1", out_span)},
       "'B' | 'called_by' | 'A' | 'c1'\n"},
      {"caller without a W3C trace id",
       {trace_doc("A", 1, R"("spans": [{"id": "c1", "kind": "sql", "name": "q", "start": 1, "attrs": {"w3c.span_id": "sp1"}}])"),
        w3c_callee("B", "w1", "sp1")},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    for (const std::string& doc : c.docs) write(doc);
    EXPECT_EQ(links(), c.links);
  }
}

TEST_F(LinksTest, W3cRowsCarryThePeerOfTheOutgoingSpan) {
  write(w3c_caller("A", "w1", R"({"w3c.span_id": "sp1", "server.address": "api", "server.port": 8000})"));
  write(w3c_caller("C", "w1", R"({"w3c.span_id": "sp2"})"));          // no address: no peer
  write(trace_doc("D", 1, R"("attrs": {"w3c.trace_id": "w1"})"));    // neither side: no rows
  write(trace_doc("E", 1, R"("attrs": {"w3c.trace_id": "", "w3c.parent_span_id": "x"})"));
  EXPECT_EQ(dump(store_->connection(), "SELECT * FROM w3c ORDER BY rowid"),
            "'A' | 'w1' | 'sp1' | 'out' | 'c1' | 'http:http/api:8000'\n"
            "'C' | 'w1' | 'sp2' | 'out' | 'c1' | NULL\n");
}

TEST_F(LinksTest, AResentTraceMakesItsLinksAgain) {
  write(enqueuer("E", R"("t-1")"));
  write(task_run("R", R"("t-1")"));
  write(task_run("R", R"("t-1")"));
  write(w3c_caller("A", "w1", R"({"w3c.span_id": "sp1"})"));
  write(w3c_callee("B", "w1", "sp1"));
  write(w3c_callee("B", "w1", "sp1"));
  EXPECT_EQ(links(), "'R' | 'enqueued_by' | 'E' | 'e1'\n'B' | 'called_by' | 'A' | 'c1'\n");
}

}  // namespace
}  // namespace qb::store

namespace qb::store {
namespace {

// Every trace written runs these searches, so a full scan of a per-trace table would make each
// write slower as the store fills; each arm must start from the trace's own rows.
TEST(LinkSearches, StartFromTheTracesOwnRowsThroughAnIndex) {
  testing::TempDir dir;
  auto store = open_store(store_path(dir.path()));
  ASSERT_TRUE(store.has_value());
  for (std::string_view search : {detail::kLinkRuns, detail::kLinkCallers}) {
    SCOPED_TRACE(search);
    const std::string plan = dump(store->connection(), "EXPLAIN QUERY PLAN " + std::string(search));
    EXPECT_EQ(plan.find("SCAN"), std::string::npos) << plan;
    EXPECT_NE(plan.find("USING INDEX"), std::string::npos) << plan;
  }
}

}  // namespace
}  // namespace qb::store
