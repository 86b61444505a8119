/*
 * Runs related_traces on small stores written inside each test and compares its answers with
 * expected JSON or with computed ids. The corpus test covers each link kind from both of its ends;
 * the other two build their own traces to reach the 100-row limit, self links, several links of
 * one kind and targets that were never stored. For the tables, each TraceRow is first cut down to
 * its id, so a case stays readable; one separate check compares a whole row with what trace_rows
 * gives. Each test owns its store, so no state passes between them.
 */
#include "store/read/related_traces.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "store/read/list_traces.hpp"
#include "store/read/read_corpus.hpp"

namespace qb::store {
namespace {

using testing::WrittenStore;

// The answer with every TraceRow replaced by its id: what the tables below compare.
json::Object ids_only(json::Object related) {
  // A linked row is recognised by its "id" member and a list by being an array. Null matches
  // neither test and stays as it is, and so does "via", unless a linking trace were itself called
  // "id". With the row of checkout under "called_by", the result is "called_by": "checkout".
  for (auto& [key, value] : related) {
    if (const json::Value* id = value.find("id")) {
      value = *id;
    } else if (json::Array* rows = value.as_array()) {
      for (json::Value& row : *rows) row = *row.find("id");
    }
  }
  return related;
}

// An error is passed on unchanged; only a successful answer is reduced to ids.
std::expected<json::Object, StoreError> related_ids(const StoreReader& reader, std::string_view id) {
  auto related = related_traces(reader, id);
  if (!related) return related;
  return ids_only(std::move(*related));
}

// The ids and links are pasted in without escaping, so ids must be plain text and `links` must be
// ready JSON: nothing, one link(), or several joined by commas. Every trace gets the kind
// "websocket", whatever kinds of link it holds; the cases below depend on the links and starts
// alone.
std::string trace(std::string_view id, std::int64_t start, std::string_view links = "") {
  return fmt::format(R"({{"id":"{}","kind":"websocket","name":"message","start":{},"links":[{}]}})", id, start, links);
}

// The link belongs to the trace whose document holds it; `trace_id` and `span_id` name the other
// end. The span need not exist there: the traces made by trace() have no spans, and "via" is still
// expected to report the id given here.
std::string link(std::string_view kind, std::string_view trace_id, std::string_view span_id) {
  return fmt::format(R"({{"kind":"{}","trace_id":"{}","span_id":"{}"}})", kind, trace_id, span_id);
}

TEST(RelatedTraces, FollowsEveryKindOfLinkBothWays) {
  WrittenStore store;
  testing::write_read_corpus(store);
  // Each pair is seen from both ends: checkout lists charge under "calls", and charge names
  // checkout under "called_by". Only the end pointed at has a "via" entry, so charge, which holds
  // the link, has an empty one. The last case shows that an id without links still gets all nine
  // keys.
  const testing::GoldenCase cases[] = {
      {"checkout",
       R"({"called_by": null, "calls": ["charge"], "connection": null, "connection_events": [],
           "delivered": ["deliver"], "enqueued": ["receipt"], "enqueued_by": null, "sent_by": null,
           "via": {"charge": "a6", "deliver": "a6", "receipt": "a5"}})"},
      {"charge",
       R"({"called_by": "checkout", "calls": [], "connection": null, "connection_events": [], "delivered": [],
           "enqueued": [], "enqueued_by": null, "sent_by": null, "via": {}})"},
      {"receipt",
       R"({"called_by": null, "calls": [], "connection": null, "connection_events": [], "delivered": [],
           "enqueued": [], "enqueued_by": "checkout", "sent_by": null, "via": {}})"},
      {"deliver",
       R"({"called_by": null, "calls": [], "connection": null, "connection_events": [], "delivered": [],
           "enqueued": [], "enqueued_by": null, "sent_by": "checkout", "via": {}})"},
      // ws-msg-2 started before ws-msg-1: the events come oldest first.
      {"ws-conn",
       R"({"called_by": null, "calls": [], "connection": null, "connection_events": ["ws-msg-2", "ws-msg-1"],
           "delivered": [], "enqueued": [], "enqueued_by": null, "sent_by": null,
           "via": {"ws-msg-1": "ws-root", "ws-msg-2": "ws-root"}})"},
      {"ws-msg-1",
       R"({"called_by": null, "calls": [], "connection": "ws-conn", "connection_events": [], "delivered": [],
           "enqueued": [], "enqueued_by": null, "sent_by": null, "via": {}})"},
      {"nowhere",
       R"({"called_by": null, "calls": [], "connection": null, "connection_events": [], "delivered": [],
           "enqueued": [], "enqueued_by": null, "sent_by": null, "via": {}})"},
  };
  testing::expect_goldens(cases, [&](std::string_view id) { return related_ids(store.reader(), id); });

  // The rows are the traces' list rows.
  auto related = related_traces(store.reader(), "charge");
  ASSERT_TRUE(related) << related.error().text();
  const std::vector<std::string> ids = {"checkout"};
  auto rows = trace_rows(store.reader(), ids, 1);
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  // The tables above compare ids only, so this is the check that a single key carries the complete
  // list row and not just part of it.
  EXPECT_EQ(*related->find("called_by"), json::Value(rows->front()));
}

TEST(RelatedTraces, ListsHoldTheHundredLatestOldestFirst) {
  WrittenStore store;
  std::vector<std::string> docs = {trace("conn", 1)};
  // Five linking traces more than a list may hold, so the limit has to drop some.
  for (int i = 0; i < 105; ++i) {
    // Written newest first, so that the store's order is not the answer's.
    const int n = 104 - i;
    // The first pass writes e104 with start 1104 and span s104, the last e000 with start 1000 and
    // span s0. Each trace has its own start, so the expected order has no ties.
    docs.push_back(trace(fmt::format("e{:03}", n), 1000 + n, link("connection", "conn", fmt::format("s{}", n))));
  }
  store.write(fmt::format("[{}]", fmt::join(docs, ",")));
  auto related = related_traces(store.reader(), "conn");
  ASSERT_TRUE(related) << related.error().text();
  const json::Array& events = *related->find("connection_events")->as_array();
  ASSERT_EQ(events.size(), 100u);
  // The five oldest, e000 to e004, fall out: index 0 must be e005 and index 99 must be e104.
  // Keeping the oldest hundred, or returning the newest first, would already fail at index 0.
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(*events[i].find("id")->as_string(), fmt::format("e{:03}", i + 5));
  }
  const json::Object& via = *related->find("via")->as_object();
  EXPECT_EQ(via.size(), 105u);  // every linking trace, listed or not
  // e000 is not in the list above, yet its span can still be looked up here.
  EXPECT_EQ(*via.find("e000")->as_string(), "s0");
}

TEST(RelatedTraces, OwnLinksToSelfToSeveralAndToTracesGone) {
  WrittenStore store;
  store.write(
      fmt::format("[{},{},{},{}]",
                  // A link to itself is only its own: enqueued_by is the trace, enqueued stays empty.
                  trace("self", 10, link("enqueued_by", "self", "x")),
                  // Two connections: the one with the latest start; a connection no longer stored counts for none.
                  trace("event", 20,
                        link("connection", "old", "a") + "," + link("connection", "new", "b") + "," +
                            link("connection", "gone", "c") + "," + link("sent_by", "gone", "d")),
                  trace("old", 1), trace("new", 2)));
  // For "event", old starts at 1 and new at 2, so new is the connection; its only sender is gone,
  // so "sent_by" is null. Seen from "gone", the same trace appears in two lists, because it holds
  // a connection link and a sent_by link. "via" has a single entry per linking trace, and here it
  // carries the span of the sent_by link, "d", not "c" of the connection link.
  const testing::GoldenCase cases[] = {
      {"self",
       R"({"called_by": null, "calls": [], "connection": null, "connection_events": [], "delivered": [],
           "enqueued": [], "enqueued_by": "self", "sent_by": null, "via": {}})"},
      {"event",
       R"({"called_by": null, "calls": [], "connection": "new", "connection_events": [], "delivered": [],
           "enqueued": [], "enqueued_by": null, "sent_by": null, "via": {}})"},
      // A trace no longer stored still has its incoming links.
      {"gone",
       R"({"called_by": null, "calls": [], "connection": null, "connection_events": ["event"],
           "delivered": ["event"], "enqueued": [], "enqueued_by": null, "sent_by": null, "via": {"event": "d"}})"},
  };
  testing::expect_goldens(cases, [&](std::string_view id) { return related_ids(store.reader(), id); });
}

}  // namespace
}  // namespace qb::store
