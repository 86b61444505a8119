/*
 * Takes snapshots of written stores and compares them, whole or by their keys, with what the
 * stored traces should give. Every snapshot whose content is examined goes through one helper,
 * which checks the creation time against the clock and then overwrites it with 0, so that the rest
 * can be compared as fixed JSON. The tests cover stripping with and without values, the limit of
 * 100 traces and the order in which they join, a root that was never stored, and a stored document
 * that is not JSON.
 */
#include "store/read/snapshot.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "store/read/read_corpus.hpp"
#include "store/read/related_traces.hpp"
#include "store/search/search_time.hpp"

namespace qb::store {
namespace {

using testing::WrittenStore;
using Ids = std::set<std::string>;

// A request that enqueued task t1 (with values to strip), and the task's run.
constexpr std::string_view kRequestAndRun =
    R"([{"id":"R","kind":"http","name":"GET /r","start":100,"duration":50,)"
    R"("attrs":{"user.email":"a@example.com","service.name":"shop"},)"
    R"("spans":[{"id":"s1","kind":"task.enqueue","name":"send","start":110,"attrs":{"task.id":"t1"}},)"
    R"({"id":"s2","kind":"sql","name":"SELECT 1","start":120,"duration":5,)"
    R"("attrs":{"db.params":"[1]","db.statement":"SELECT 1"}}],)"
    R"("logs":[{"time":130,"level":"info","logger":"app","message":"hi","attrs":{"extra.user":"alice","ok":true}}]},)"
    R"({"id":"T","kind":"task","name":"send","start":200,"duration":20,"attrs":{"task.id":"t1"}}])";

// The list row of the request: "db_time" 5 and "queries" 1 come from span s2, "logs" 1 from its
// one log entry. "user_id" is null although the document has a user.email attribute.
constexpr std::string_view kRowOfR =
    R"({"cache_aliases": [], "db_aliases": ["default"], "db_time": 5, "duration": 50, "errors": 0, "htmx": null,
        "http_status": null, "id": "R", "issue_kinds": [], "issues": 0, "kind": "http", "logs": 1, "mails": 0,
        "method": null, "name": "GET /r", "path": null, "queries": 1, "route": null, "start": 100, "status": "ok",
        "task_state": null, "user_id": null, "view": null})";
// The list row of the run, which has no spans or logs, so its counts are 0 and its alias lists are
// empty.
constexpr std::string_view kRowOfT =
    R"({"cache_aliases": [], "db_aliases": [], "db_time": 0, "duration": 20, "errors": 0, "htmx": null,
        "http_status": null, "id": "T", "issue_kinds": [], "issues": 0, "kind": "task", "logs": 0, "mails": 0,
        "method": null, "name": "send", "path": null, "queries": 0, "route": null, "start": 200, "status": "ok",
        "task_state": null, "user_id": null, "view": null})";

// The snapshot with "created" checked against the clock and then masked as 0.
json::Object taken(const StoreReader& reader, std::string_view id, bool values) {
  // Reading the clock on both sides of the call gives bounds for "created" without fixing the
  // time. The bounds are inclusive, since all three readings can fall in the same microsecond.
  const std::int64_t before = now_micros();
  auto snap = snapshot(reader, id, values);
  const std::int64_t after = now_micros();
  // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded by
  // hand, with the store's error text if there is one.
  if (!snap || !snap->has_value()) {
    ADD_FAILURE() << (snap ? std::string("no snapshot") : snap.error().text());
    return {};
  }
  json::Object object = std::move(**snap);
  const std::optional<std::int64_t> created = object.find("created")->as_int64();
  EXPECT_TRUE(created && *created >= before && *created <= after);
  // A constant in place of the time lets callers compare the whole object with a golden.
  object.set("created", 0);
  return object;
}

// For "traces" and "related", whose keys are trace ids. The set drops the order, so this shows
// which traces were taken and not when each joined.
Ids keys_of(const json::Object& snap, std::string_view member) {
  Ids ids;
  for (const auto& [key, value] : *snap.find(member)->as_object()) ids.insert(key);
  return ids;
}

TEST(Snapshot, HoldsTheRootAndItsRelatedTracesStrippedUnlessValuesAreAsked) {
  WrittenStore store;
  store.write(kRequestAndRun);
  // Neither document has a "links" member: the expected link comes from the task id t1, which the
  // enqueue span s1 and the run T share. That is why "via" maps T to s1. The text is built once
  // for both cases because the related answers do not depend on `values`. Doubled braces are fmt's
  // escape for a literal brace.
  const std::string related = fmt::format(
      R"({{"R": {{"called_by": null, "calls": [], "connection": null, "connection_events": [], "delivered": [],
                  "enqueued": [{}], "enqueued_by": null, "sent_by": null, "via": {{"T": "s1"}}}},
          "T": {{"called_by": null, "calls": [], "connection": null, "connection_events": [], "delivered": [],
                  "enqueued": [], "enqueued_by": {}, "sent_by": null, "via": {{}}}}}})",
      kRowOfT, kRowOfR);
  struct Case {
    bool values;
    const char* traces;
  };
  // Without values, R loses user.email, the log entry's extra.user and the db.params of s2. The
  // service name, the SQL statement, the log message and the log's own "ok" attribute stay. T
  // holds nothing that is stripped, so its document is the same in both cases.
  const Case cases[] = {
      {false,
       R"({"R": {"attrs": {"service.name": "shop"}, "duration": 50, "id": "R", "kind": "http",
                 "logs": [{"attrs": {"ok": true}, "level": "info", "logger": "app", "message": "hi", "time": 130}],
                 "name": "GET /r",
                 "spans": [{"attrs": {"task.id": "t1"}, "id": "s1", "kind": "task.enqueue", "name": "send",
                            "start": 110},
                           {"attrs": {"db.statement": "SELECT 1"}, "duration": 5, "id": "s2", "kind": "sql",
                            "name": "SELECT 1", "start": 120}],
                 "start": 100},
           "T": {"attrs": {"task.id": "t1"}, "duration": 20, "id": "T", "kind": "task", "name": "send", "start": 200}})"},
      {true,
       R"({"R": {"attrs": {"service.name": "shop", "user.email": "a@example.com"}, "duration": 50, "id": "R",
                 "kind": "http",
                 "logs": [{"attrs": {"extra.user": "alice", "ok": true}, "level": "info", "logger": "app",
                           "message": "hi", "time": 130}],
                 "name": "GET /r",
                 "spans": [{"attrs": {"task.id": "t1"}, "id": "s1", "kind": "task.enqueue", "name": "send",
                            "start": 110},
                           {"attrs": {"db.params": "[1]", "db.statement": "SELECT 1"}, "duration": 5, "id": "s2",
                            "kind": "sql", "name": "SELECT 1", "start": 120}],
                 "start": 100},
           "T": {"attrs": {"task.id": "t1"}, "duration": 20, "id": "T", "kind": "task", "name": "send", "start": 200}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values ? "values kept" : "values stripped");
    // The agent version is spelled out here, so a change of base::kAgentVersion needs a change of
    // this golden too. "created" is 0 because taken() masks it.
    const std::string golden =
        fmt::format(R"({{"agent": "0.1.1", "created": 0, "format": 1, "related": {}, "root": "R", "traces": {},
                        "values": {}}})",
                    related, c.traces, c.values);
    EXPECT_TRUE(testing::same_json(taken(store.reader(), "R", c.values), golden));
  }
}

TEST(Snapshot, StripsEveryDocumentOfTheCorpus) {
  WrittenStore store;
  testing::write_read_corpus(store);
  const json::Object snap = taken(store.reader(), "checkout", false);
  // The root's related answer names receipt under "enqueued", charge under "calls" and deliver
  // under "delivered"; with the root that makes four traces, and both members must cover the same
  // four.
  EXPECT_EQ(keys_of(snap, "traces"), (Ids{"charge", "checkout", "deliver", "receipt"}));
  EXPECT_EQ(keys_of(snap, "related"), (Ids{"charge", "checkout", "deliver", "receipt"}));
  auto related = related_traces(store.reader(), "receipt");
  ASSERT_TRUE(related) << related.error().text();
  // A member other than the root carries the same answer that related_traces gives when asked for
  // it directly, complete rows included.
  EXPECT_EQ(*snap.find("related")->find("receipt"), json::Value(*related));

  const json::Value& checkout = *snap.find("traces")->find("checkout");
  const json::Array& spans = *checkout.find("spans")->as_array();
  // The statement, its fingerprint and the server stay; there is no db.params among the expected
  // attributes.
  EXPECT_TRUE(testing::same_json(*spans[0].find("attrs"),
                                 R"({"code.origin": "shop/views.py:30", "db.alias": "default",
                                     "db.fingerprint": "SELECT * FROM orders WHERE id = ?", "db.namespace": "shop",
                                     "db.statement": "SELECT * FROM orders WHERE id = %s",
                                     "db.system": "postgresql", "server.address": "db", "server.port": 5432})"));
  // The mail span keeps its sender, subject and recipients but has no body.
  EXPECT_TRUE(testing::same_json(*spans[6].find("attrs"),
                                 R"({"mail.from": "shop@example.com", "mail.sent": true,
                                     "mail.subject": "Your receipt", "mail.to": ["ann@example.com"]})"));
  EXPECT_TRUE(testing::same_json(*checkout.find("logs")->as_array()->at(0).find("attrs"), R"({"order_id": 7})"));
  const json::Value& charge = *snap.find("traces")->find("charge");
  // A stack frame keeps its place in the code, and its "locals" key stays with the value null.
  EXPECT_TRUE(testing::same_json(*charge.find("errors"), R"([{"frames": [{"filename": "billing/charges.py",
      "function": "charge", "in_app": true, "lineno": 14, "locals": null}], "handled": false,
      "message": "card declined", "type": "CardDeclined"}])"));
}

TEST(Snapshot, TakesTheRootAndTheFirst99CandidatesInKeyOrder) {
  WrittenStore store;
  std::vector<std::string> docs = {R"({"id":"root","kind":"http","name":"GET /","start":1})"};
  // 80 runs and 70 events are each fewer than the 100 rows a related list holds, so neither list
  // is cut. Together with the root they make 151 traces, so only the snapshot's own limit is
  // tested.
  for (int i = 0; i < 80; ++i) {
    docs.push_back(fmt::format(R"({{"id":"e{:02}","kind":"task","name":"t","start":{},)"
                               R"("links":[{{"kind":"enqueued_by","trace_id":"root","span_id":"s"}}]}})",
                               i, 1000 + i));
  }
  // Starts rise with the number, so c00 is the oldest event and the first of its list.
  for (int i = 0; i < 70; ++i) {
    docs.push_back(fmt::format(R"({{"id":"c{:02}","kind":"websocket","name":"m","start":{},)"
                               R"("links":[{{"kind":"connection","trace_id":"root","span_id":"s"}}]}})",
                               i, 2000 + i));
  }
  store.write(fmt::format("[{}]", fmt::join(docs, ",")));
  // enqueued comes before connection_events: all 80 runs, then the 19 oldest events.
  Ids want = {"root"};
  // The root and the 80 runs take 81 of the 100 places, which leaves 19 for events: c00 to c18.
  for (int i = 0; i < 80; ++i) want.insert(fmt::format("e{:02}", i));
  for (int i = 0; i < 19; ++i) want.insert(fmt::format("c{:02}", i));
  const json::Object snap = taken(store.reader(), "root", false);
  EXPECT_EQ(keys_of(snap, "traces"), want);
  EXPECT_EQ(keys_of(snap, "related"), want);
  // The limit applies to the documents and not to the answers: the root's answer still names all
  // 70 events, 51 of them without a document in the snapshot.
  EXPECT_EQ(snap.find("related")->find("root")->find("connection_events")->as_array()->size(), 70u);
}

TEST(Snapshot, NoDocumentNoSnapshotAndBrokenDocumentsAreNull) {
  WrittenStore store;
  store.write(kRequestAndRun);
  // Gives "gone" an incoming link, so related_traces would have something to say about it although
  // it has no document.
  store.write(R"([{"id":"event","kind":"websocket","name":"m","start":5,)"
              R"("links":[{"kind":"connection","trace_id":"gone","span_id":"s"}]}])");
  // A missing root is a success without a value, so the call itself must succeed before the
  // emptiness is checked.
  auto gone = snapshot(store.reader(), "gone", true);
  ASSERT_TRUE(gone) << gone.error().text();
  EXPECT_FALSE(gone->has_value());  // linked to, but never stored

  sqlite::Connection connection = testing::connect(store.file());
  // Only the document's text is replaced, by SQL on a separate connection. The link between R and
  // T is left alone, so each is still found from the other.
  ASSERT_TRUE(connection.execute("UPDATE traces SET doc = '{\"id\": \"T\", broken' WHERE id = 'T'", "break"));
  // T is broken once as a related trace and once as the root. As the root it still has a stored
  // text, so a snapshot is made, and R joins it through "enqueued_by".
  for (std::string_view root : {"R", "T"}) {
    SCOPED_TRACE(root);
    const json::Object snap = taken(store.reader(), root, true);
    EXPECT_EQ(keys_of(snap, "traces"), (Ids{"R", "T"}));
    // The key is present with the value null, which tells an unreadable document apart from a
    // trace that was left out. R's own document must come through with its spans.
    EXPECT_TRUE(snap.find("traces")->find("T")->is_null());
    EXPECT_NE(snap.find("traces")->find("R")->find("spans"), nullptr);
  }
}

}  // namespace
}  // namespace qb::store
