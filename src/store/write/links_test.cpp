/*
 * Writes small trace documents through write_batch into a real store in a temporary directory,
 * then compares the rows of links, task_runs and w3c with exact text. The builders give each trace
 * one side of a pair, so the order of the writes decides which side arrives second. Expected rows
 * are read in rowid order, which makes the order of insertion part of what is checked. The last
 * tests run no search: they ask SQLite for the query plans of the link searches and look for index
 * use in the text.
 */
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

// The task id is spliced in as raw JSON, so a string must bring its own quotes: R"("t-1")" gives a
// text id, 42 a number.
std::string enqueuer(std::string_view id, std::string_view task_id_json, std::string_view span = "e1") {
  return trace_doc(id, 1, fmt::format(R"("spans": [{{"id": "{}", "kind": "task.enqueue", "name": "send",
      "start": 1, "attrs": {{"task.id": {}}}}}])", span, task_id_json));
}

// Sets the kind to "task", without which write_task_links records no run. own_links goes inside
// the array brackets as it is, so the default gives an empty list and a caller passes whole link
// objects.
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
    // The store is closed before dir_ is replaced, since the assignment destroys the old directory
    // object while the store would still have its file open. The members are declared in the same
    // order for the same reason: store_ is destroyed first.
    store_.reset();
    dir_ = std::make_unique<testing::TempDir>();
    auto opened = open_store(store_path(dir_->path()));
    ASSERT_TRUE(opened.has_value());
    store_.emplace(std::move(*opened));
  }
  // One document per batch, so that successive calls stand for traces arriving one after the
  // other.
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
  // A number id matches a text one because both sides are stored through attr_text: 42 and "42"
  // both become '42'. With 0 on both sides neither trace writes a row, so equal ids still make no
  // pair. E1 and E2 are both linked because one search finds them before any link is inserted; E3
  // comes when R already has its link and adds none.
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
  // The cases reuse the ids E and R, so each needs its own store.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    for (const std::string& doc : c.docs) write(doc);
    EXPECT_EQ(links(), c.links);
  }
}

// R2 brings an "enqueued_by" link, so it gets no task_runs row and no later enqueue can match it.
// R1 shows that a number id is stored as text.
TEST_F(LinksTest, TaskRunsAreRecordedOnlyWithoutAnSdkLink) {
  write(task_run("R1", "42"));
  write(task_run("R2", R"("x")", R"({"kind": "enqueued_by", "trace_id": "Q", "span_id": "q"})"));
  EXPECT_EQ(dump(store_->connection(), "SELECT * FROM task_runs"), "'42' | 'R1'\n");
}

// span_attrs is a whole JSON object. The trace names no parent span, so it can write an 'out' row
// but no 'in' row.
std::string w3c_caller(std::string_view id, std::string_view w3c_trace, std::string_view span_attrs) {
  return trace_doc(id, 1, fmt::format(R"("attrs": {{"w3c.trace_id": "{}"}},
      "spans": [{{"id": "c1", "kind": "http.client", "name": "GET", "start": 1, "attrs": {}}}])", w3c_trace, span_attrs));
}

// Has no spans, hence an 'in' row alone; parent must equal the caller's "w3c.span_id" for the two
// to pair.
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
  // Both the W3C trace and the span id must agree, so a difference in either leaves B unlinked. In
  // the last case the span has an id, but write_w3c_links returns before reading any span when the
  // trace has no "w3c.trace_id".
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

// A trace that calls with several spans, some sharing one W3C span id, while callees already wait:
// a link per (calling span, callee) pair of a callee without one, in the order of the calling spans
// and, for each, of the callees; its own link as a callee comes first. Recorded from the writer
// before its search went by the trace's distinct span ids.
TEST_F(LinksTest, EveryCallingSpanIsLinkedToEveryWaitingCalleeInOrder) {
  // Each pair is a span's own id and its W3C span id. An empty parent leaves the attribute out, so
  // that trace has no 'in' row and cannot be a callee.
  auto caller = [](std::string_view id, std::string_view parent, std::initializer_list<std::pair<const char*, const char*>> spans) {
    std::string list;
    for (const auto& [span, w3c_span] : spans) {
      list += fmt::format(R"({}{{"id": "{}", "kind": "http.client", "name": "GET", "start": 1, "attrs": {{"w3c.span_id": "{}"}}}})",
                          list.empty() ? "" : ",", span, w3c_span);
    }
    return trace_doc(id, 1, fmt::format(R"("attrs": {{"w3c.trace_id": "w1"{}}}, "spans": [{}])",
                                        parent.empty() ? "" : fmt::format(R"(, "w3c.parent_span_id": "{}")", parent), list));
  };
  write(caller("E", "", {{"e1", "sp0"}}));
  write(w3c_callee("B", "w1", "sp1"));
  write(w3c_callee("C", "w1", "sp1"));
  write(w3c_callee("D", "w1", "sp2"));
  write(caller("L", "", {{"l1", "sp3"}}));
  write(w3c_callee("F", "w1", "sp3"));  // already linked to L: gets no second link
  // A is callee and caller at once: sp0 leads to E, found by kLinkCallers before its own calls are
  // matched. Then c1 finds D, c2 and c3 each find B and C, c4 finds nothing because F is taken,
  // and c5 finds D again. D can get two links because nothing is inserted until the searches are
  // done.
  write(caller("A", "sp0", {{"c1", "sp2"}, {"c2", "sp1"}, {"c3", "sp1"}, {"c4", "sp3"}, {"c5", "sp2"}}));
  EXPECT_EQ(links(),
            "'F' | 'called_by' | 'L' | 'l1'\n"
            "'A' | 'called_by' | 'E' | 'e1'\n"
            "'D' | 'called_by' | 'A' | 'c1'\n'B' | 'called_by' | 'A' | 'c2'\n'C' | 'called_by' | 'A' | 'c2'\n"
            "'B' | 'called_by' | 'A' | 'c3'\n'C' | 'called_by' | 'A' | 'c3'\n'D' | 'called_by' | 'A' | 'c5'\n");

  // Thousands of calling spans with one W3C span id, and one callee waiting for it.
  fresh();
  write(w3c_callee("B", "w1", "same"));
  std::string spans;
  for (int i = 0; i < 3000; ++i) {
    spans += fmt::format(R"({}{{"id": "c{}", "kind": "http.client", "name": "GET", "start": 1, "attrs": {{"w3c.span_id": "same"}}}})",
                         i == 0 ? "" : ",", i);
  }
  write(trace_doc("A", 1, R"("attrs": {"w3c.trace_id": "w1"}, "spans": [)" + spans + "]"));
  // One waiting callee times 3000 'out' rows: the callee is looked up once for the shared id, but
  // every row still yields its link.
  EXPECT_EQ(testing::scalar(store_->connection(), "SELECT count(*) FROM links WHERE trace_id = 'B' AND linked_trace = 'A'"), 3000);
  EXPECT_EQ(testing::column(store_->connection(), "SELECT linked_span FROM links ORDER BY rowid LIMIT 2"),
            (std::vector<std::string>{"c0", "c1"}));
}

// The peer column is filled from classify_peer for the calling span, and stays NULL when that
// finds none; the row is written either way, so the link does not depend on a known peer.
TEST_F(LinksTest, W3cRowsCarryThePeerOfTheOutgoingSpan) {
  write(w3c_caller("A", "w1", R"({"w3c.span_id": "sp1", "server.address": "api", "server.port": 8000})"));
  write(w3c_caller("C", "w1", R"({"w3c.span_id": "sp2"})"));          // no address: no peer
  write(trace_doc("D", 1, R"("attrs": {"w3c.trace_id": "w1"})"));    // neither side: no rows
  write(trace_doc("E", 1, R"("attrs": {"w3c.trace_id": "", "w3c.parent_span_id": "x"})"));
  EXPECT_EQ(dump(store_->connection(), "SELECT * FROM w3c ORDER BY rowid"),
            "'A' | 'w1' | 'sp1' | 'out' | 'c1' | 'http:http/api:8000'\n"
            "'C' | 'w1' | 'sp2' | 'out' | 'c1' | NULL\n");
}

// R and B are the sides that own the links. Writing them again must leave one link each, neither
// lost nor doubled, although E and A are not written again.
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
    // EXPLAIN QUERY PLAN describes the statement without running it, so ?1 can stay unbound.
    const std::string plan = dump(store->connection(), "EXPLAIN QUERY PLAN " + std::string(search));
    // SQLite words a step as SCAN when it walks a whole table or index and as SEARCH when it seeks
    // by key. The plan covers both arms of kLinkRuns, so one scanning arm is enough to fail.
    EXPECT_EQ(plan.find("SCAN"), std::string::npos) << plan;
    EXPECT_NE(plan.find("USING INDEX"), std::string::npos) << plan;
  }
}

// The callees of one W3C span id come straight from the span id index, already in row order.
TEST(LinkSearches, WaitingCalleesAreFoundByTheirSpanIdInRowOrder) {
  testing::TempDir dir;
  auto store = open_store(store_path(dir.path()));
  ASSERT_TRUE(store.has_value());
  const std::string plan = dump(store->connection(), "EXPLAIN QUERY PLAN " + std::string(detail::kWaitingCallees));
  // Entries with equal keys in an SQLite index are kept in rowid order, so this index can serve
  // the ORDER BY as well. A TEMP B-TREE step would mean that the rows are sorted separately.
  EXPECT_NE(plan.find("USING INDEX w3c_span"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("SCAN"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

}  // namespace
}  // namespace qb::store
