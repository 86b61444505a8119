#include "store/write/trace_rows.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "store/testing/store_test_support.hpp"
#include "store/write/batch_writer.hpp"
#include "store/write/store_file.hpp"

namespace qb::store {
namespace {

using testing::column;
using testing::dump;
using testing::received;
using testing::scalar;
using testing::testdata;
using testing::trace_doc;

// Every table but meta, one section each, rows in insertion order; `doc` is compared on its own.
std::string dump_store(sqlite::Connection& c) {
  struct Section {
    const char* name;
    const char* sql;
  };
  const Section sections[] = {
      {"traces",
       "SELECT id, kind, name, start, duration, status, http_status, method, path, route, view, user_id, queries,"
       " db_time, issues, issue_kinds, errors, logs, mails, db_aliases, cache_aliases, task_state, htmx, service,"
       " attrs FROM traces ORDER BY rowid"},
      {"issues", "SELECT * FROM issues ORDER BY rowid"},
      {"issue_traces", "SELECT * FROM issue_traces ORDER BY rowid"},
      {"logs", "SELECT * FROM logs ORDER BY id"},
      {"logs_fts", "SELECT rowid, message, logger FROM logs_fts ORDER BY rowid"},
      {"calls", "SELECT * FROM calls ORDER BY rowid"},
      {"peers", "SELECT * FROM peers ORDER BY rowid"},
      {"links", "SELECT * FROM links ORDER BY rowid"},
      {"task_enqueues", "SELECT * FROM task_enqueues ORDER BY rowid"},
      {"task_runs", "SELECT * FROM task_runs ORDER BY rowid"},
      {"w3c", "SELECT * FROM w3c ORDER BY rowid"},
      {"mails", "SELECT * FROM mails ORDER BY rowid"},
  };
  std::string out;
  for (const Section& s : sections) {
    out += "## ";
    out += s.name;
    out += '\n';
    out += dump(c, s.sql);
  }
  return out;
}

// An issue object with its "%s" filled, so that two issues of one fingerprint can differ in title.
std::string fmt_issue(const std::string& issue, std::string_view fill) {
  std::string out = issue;
  out.replace(out.find("%s"), 2, fill);
  return out;
}

class TraceRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_store(store_path(dir_.path()));
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    store_.emplace(std::move(*opened));
  }
  void write(std::vector<protocol::ReceivedTrace> batch) {
    auto done = write_batch(*store_, batch);
    ASSERT_TRUE(done.has_value()) << done.error().text();
  }
  sqlite::Connection& db() { return store_->connection(); }

  testing::TempDir dir_;
  std::optional<Store> store_;
};

TEST_F(TraceRowsTest, WritesEveryDerivedRowOfARealisticTrace) {
  const std::string doc = testdata("checkout_trace.json");
  write({received(doc)});
  EXPECT_EQ(dump_store(db()), testdata("checkout_trace.rows"));
  EXPECT_EQ(column(db(), "SELECT doc FROM traces"), std::vector<std::string>{doc});
}

TEST_F(TraceRowsTest, TraceSentAgainLeavesOneCopyAndTheCountsOfTheFirstWrite) {
  const std::string doc = testdata("checkout_trace.json");
  struct Case {
    const char* name;
    std::vector<int> batch_sizes;  // the same trace, this many times per batch
  };
  const Case cases[] = {
      {"in a later batch", {1, 1}},
      {"twice in one batch", {2}},
      {"three times", {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto store = open_store(store_path(dir.path()));
    ASSERT_TRUE(store.has_value());
    for (int size : c.batch_sizes) {
      std::vector<protocol::ReceivedTrace> batch;
      for (int i = 0; i < size; ++i) batch.push_back(received(doc));
      ASSERT_TRUE(write_batch(*store, batch).has_value());
    }
    EXPECT_EQ(dump_store(store->connection()), testdata("checkout_trace.rows"));
  }
}

TEST_F(TraceRowsTest, IssueCountsFollowEveryIssueEntryOfTheStoredCopy) {
  const std::string n_plus_one =
      R"({"fingerprint": "aaaa000000000001", "fingerprint_version": 1, "kind": "n+1", "title": "N+1 %s"})";
  const std::string slow =
      R"({"fingerprint": "bbbb000000000002", "fingerprint_version": 1, "kind": "slow-sql", "title": "Slow"})";
  auto with_issues = [](std::int64_t start, const std::vector<std::string>& issues) {
    std::string list;
    for (const std::string& issue : issues) list += (list.empty() ? "" : ", ") + issue;
    return received(trace_doc("T1", start, R"("issues": [)" + list + "]"));
  };
  auto occurrences = [&] { return dump(db(), "SELECT fingerprint, title, occurrences, first_seen, last_seen FROM issues ORDER BY 1"); };

  // Two issues of one fingerprint count twice but make one issue_traces row.
  write({with_issues(100, {fmt_issue(n_plus_one, "a"), fmt_issue(n_plus_one, "b"), slow})});
  EXPECT_EQ(occurrences(), "'aaaa000000000001' | 'N+1 b' | 2 | 100 | 100\n'bbbb000000000002' | 'Slow' | 1 | 100 | 100\n");
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM issue_traces"), 2);

  // Sent again (later start): counts as after the first write; title and last_seen follow the new copy.
  write({with_issues(200, {fmt_issue(n_plus_one, "c"), fmt_issue(n_plus_one, "c"), slow})});
  EXPECT_EQ(occurrences(), "'aaaa000000000001' | 'N+1 c' | 2 | 100 | 200\n'bbbb000000000002' | 'Slow' | 1 | 100 | 200\n");

  // Sent again without issues: every issue of the stored copy is taken back, and the rows stay.
  write({with_issues(300, {})});
  EXPECT_EQ(occurrences(), "'aaaa000000000001' | 'N+1 c' | 0 | 100 | 200\n'bbbb000000000002' | 'Slow' | 0 | 100 | 200\n");
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM issue_traces"), 0);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM traces"), 1);

  // A stored copy whose document does not read (a broken SDK wrote it) gives back one per fingerprint.
  write({with_issues(400, {fmt_issue(n_plus_one, "d"), fmt_issue(n_plus_one, "d")})});
  ASSERT_TRUE(db().execute("UPDATE traces SET doc = '{not json'", "break the document").has_value());
  write({with_issues(500, {fmt_issue(n_plus_one, "e")})});
  EXPECT_EQ(occurrences(), "'aaaa000000000001' | 'N+1 e' | 2 | 100 | 500\n'bbbb000000000002' | 'Slow' | 0 | 100 | 200\n");
}

TEST_F(TraceRowsTest, IssueSeenTimesFollowTheTracesStartsWhateverTheirWritingOrder) {
  // A long task finishing after a short request reaches the store late: an issue's first and last
  // seen are its earliest and latest trace starts, and its last trace is the one with the latest.
  const std::string issue =
      R"({"fingerprint": "cccc000000000003", "fingerprint_version": 1, "kind": "n+1", "title": "N+1"})";
  auto at = [&](std::string_view id, std::int64_t start) {
    return received(trace_doc(id, start, R"("issues": [)" + issue + "]"));
  };
  struct Case {
    const char* name;
    std::vector<std::vector<protocol::ReceivedTrace>> batches;
    const char* want;  // first_seen | last_seen | last_trace_id | occurrences
  };
  const Case cases[] = {
      {"fresh fingerprint, newest written first", {{at("new", 300)}, {at("old", 100)}}, "100 | 300 | 'new' | 2\n"},
      {"newest first within one batch", {{at("new", 300), at("old", 100)}}, "100 | 300 | 'new' | 2\n"},
      {"known fingerprint, then a newer and an older trace",
       {{at("mid", 200)}, {at("new", 300)}, {at("old", 100)}}, "100 | 300 | 'new' | 3\n"},
      {"in order", {{at("old", 100)}, {at("new", 300)}}, "100 | 300 | 'new' | 2\n"},
      {"same start: the trace written later is the last", {{at("a", 200)}, {at("b", 200)}}, "200 | 200 | 'b' | 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db().execute("DELETE FROM issues; DELETE FROM issue_traces; DELETE FROM traces", "empty").has_value());
    for (const auto& batch : c.batches) write(batch);
    EXPECT_EQ(dump(db(), "SELECT first_seen, last_seen, last_trace_id, occurrences FROM issues"), c.want);
  }
}

TEST_F(TraceRowsTest, OtherTracesKeepTheirRowsWhenOneIsReplaced) {
  const std::string doc = testdata("checkout_trace.json");
  const std::string other = trace_doc("T2", 5, R"("spans": [{"id": "q", "kind": "sql", "name": "SELECT 1", "start": 5}],
      "logs": [{"time": 5, "level": "info", "logger": "l", "message": "m"}])");
  write({received(doc), received(other)});
  write({received(doc)});
  EXPECT_EQ(dump(db(), "SELECT trace_id, count(*) FROM calls GROUP BY 1 ORDER BY 1"),
            "'01HZX3K8Q9V6W2T4N7R5M1C0PA' | 5\n'T2' | 1\n");
  EXPECT_EQ(dump(db(), "SELECT trace_id, count(*) FROM logs GROUP BY 1 ORDER BY 1"),
            "'01HZX3K8Q9V6W2T4N7R5M1C0PA' | 2\n'T2' | 1\n");
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM logs_fts"), 3);
}

// A trace's peers rows go in several at a time. Whatever their count, each is stored, in the order
// derived, and the tallies' triggers see the rows of their own statement: rows of one group count
// the trace once.
TEST_F(TraceRowsTest, ATracesPeersAreAllStoredAndTalliedWhateverTheirCount) {
  for (const int aliases : {1, 7, 8, 9, 19}) {
    SCOPED_TRACE(fmt::format("{} aliases of one database", aliases));
    ASSERT_TRUE(db().execute("DELETE FROM traces; DELETE FROM peers", "empty").has_value());
    // One database under as many aliases, and one more peer: an HTTP host.
    std::string spans = R"([{"id": "h", "kind": "http.client", "name": "GET", "start": 1,
        "attrs": {"url.full": "http://pay.example/x", "server.address": "pay.example", "server.port": 80}})";
    std::vector<std::string> want;
    for (int n = 0; n < aliases; ++n) {
      spans += fmt::format(R"(, {{"id": "s{0}", "kind": "sql", "name": "SELECT", "start": 1, "duration": {1},
          "attrs": {{"db.system": "postgresql", "db.alias": "a{0:02}", "server.address": "db", "server.port": 5432,
                     "db.namespace": "shop"}}}})",
                           n, 10 + n);
      want.push_back(fmt::format("'database:postgresql/db:5432/shop' | 'a{:02}' | {}", n, 10 + n));
    }
    want.push_back("'http:http/pay.example:80' | NULL | 0");
    write({received(trace_doc("T", 1, R"("spans": )" + spans + "]"))});
    std::string rows;
    for (const std::string& row : want) rows += row + "\n";
    EXPECT_EQ(dump(db(), "SELECT peer, alias, duration FROM peers ORDER BY peer, alias"), rows);
    EXPECT_EQ(dump(db(), "SELECT peer, traces, row_count, total FROM peer_tallies ORDER BY peer"),
              fmt::format("'database:postgresql/db:5432/shop' | 1 | {} | {}\n'http:http/pay.example:80' | 1 | 1 | 0\n",
                          aliases, aliases * 10 + aliases * (aliases - 1) / 2));
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM peer_alias_tallies WHERE row_count = 1"), aliases);
  }
}

TEST_F(TraceRowsTest, StoresAttributesOfEveryTypeWithoutFailing) {
  // Values no SDK should send, in every place the writer reads an attribute.
  const std::string odd = R"({"http.status_code": {"code": 500}, "http.method": ["GET"], "http.path": 1.5,
      "http.route": null, "code.view": true, "user.id": 18446744073709551615, "service.name": ["a", "b"],
      "service.role": 0, "task.state": 3.0, "htmx.request": "yes", "htmx.boosted": [], "task.id": {"x": null},
      "messaging.system": 9223372036854775808, "task.queue_wait": "slow", "server.port": -1,
      "w3c.trace_id": 42, "w3c.parent_span_id": false})";
  const std::string spans = R"([
      {"id": "a", "kind": "sql", "name": "q", "start": 9223372036854775807, "duration": 9223372036854775807,
       "attrs": {"db.alias": {"x": 1}, "db.system": 5, "server.port": 1e300, "code.origin": [1, 2]}},
      {"id": "b", "kind": "sql", "name": "q", "start": -9223372036854775808, "duration": 9223372036854775807,
       "attrs": {"db.statement": 12}},
      {"id": "c", "kind": "mail", "name": "m", "start": 0,
       "attrs": {"mail.subject": 0, "mail.to": [{"n": 1}, [2]], "mail.cc": "x", "mail.html": null,
                 "mail.sent": 18446744073709551615, "mail.from": {"a": "b"}}},
      {"id": "d", "kind": "cache", "name": "c", "start": 0, "attrs": {"cache.alias": "", "cache.hit": "yes"}},
      {"id": "e", "kind": "task.enqueue", "name": "t", "start": 0, "attrs": {"task.id": 42, "w3c.span_id": 0}},
      {"id": "f", "kind": "redis", "name": "GET", "start": 0, "parent_id": "f", "attrs": {"redis.key": []}}])";
  const std::string doc = R"({"id": "ODD", "kind": "task", "name": "odd", "start": 1, "duration": -5, "attrs": )" +
                          odd + R"(, "spans": )" + spans +
                          R"(, "logs": [{"time": 1, "level": "", "logger": "", "message": "", "attrs": {"k": [1e300]}}]})";
  write({received(doc)});
  EXPECT_EQ(dump(db(), "SELECT http_status, method, path, route, view, user_id, queries, db_time, task_state, htmx,"
                       " service FROM traces"),
            // TEXT columns take numbers as text (SQLite's affinity); an empty array is not truthy.
            "'{\"code\":500}' | '[\"GET\"]' | '1.5' | NULL | '1' | '1.84467440737096e+19' | 2 | -2 | '3.0' |"
            " 'request' | '[\"a\",\"b\"]'\n");
  EXPECT_EQ(dump(db(), "SELECT task_id FROM task_enqueues UNION ALL SELECT task_id FROM task_runs"), "'42'\n'{\"x\":null}'\n");
  EXPECT_EQ(dump(db(), "SELECT subject, sender, recipients, sent, html FROM mails"),
            "'' | '{\"a\":\"b\"}' | ',[2],{\"n\":1},' | 1.8446744073709552e+19 | 0\n");
  EXPECT_EQ(dump(db(), "SELECT side, w3c_trace, w3c_span FROM w3c ORDER BY rowid"), "'in' | '42' | 'False'\n'out' | '42' | '0'\n");
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM calls"), 4);
}

// The calls rows of Redis commands record why each ran, walking its ancestors through the first
// span of each id, whatever the parent structure: chains, cycles, self-parents, repeated and
// missing ids. Recorded from the writer before its walks were made linear.
TEST_F(TraceRowsTest, CallRowsGiveEachRedisCommandItsReasonThroughAnyParents) {
  const std::string spans = R"([
      {"id": "c", "kind": "cache", "name": "get", "start": 1},
      {"id": "r1", "kind": "redis", "name": "GET a", "start": 1, "parent_id": "r3"},
      {"id": "r2", "kind": "redis", "name": "GET b", "start": 1, "parent_id": "r1"},
      {"id": "r3", "kind": "redis", "name": "GET c", "start": 1, "parent_id": "r2"},
      {"id": "t", "kind": "task.enqueue", "name": "send", "start": 1, "parent_id": "x"},
      {"id": "x", "kind": "view", "name": "v", "start": 1, "parent_id": "t"},
      {"id": "r4", "kind": "redis", "name": "GET d", "start": 1, "parent_id": "x"},
      {"id": "r5", "kind": "redis", "name": "GET e", "start": 1, "parent_id": "r5"},
      {"id": "p", "kind": "view", "name": "v", "start": 1, "parent_id": "c"},
      {"id": "p", "kind": "view", "name": "v", "start": 1, "parent_id": "gone"},
      {"id": "r6", "kind": "redis", "name": "GET f", "start": 1, "parent_id": "p"},
      {"id": "r7", "kind": "redis", "name": "GET g", "start": 1, "parent_id": "r6"},
      {"id": "r8", "kind": "redis", "name": "GET h", "start": 1, "parent_id": "gone"}])";
  write({received(trace_doc("T", 1, R"("spans": )" + spans))});
  EXPECT_EQ(dump(db(), "SELECT span_id, via FROM calls WHERE family = 'redis' ORDER BY rowid"),
            "'r1' | 'direct'\n'r2' | 'direct'\n'r3' | 'direct'\n'r4' | 'task'\n'r5' | 'direct'\n'r6' | 'cache'\n"
            "'r7' | 'cache'\n'r8' | 'direct'\n");
}

}  // namespace
}  // namespace qb::store
