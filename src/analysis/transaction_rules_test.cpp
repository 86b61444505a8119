/*
 * Feeds small hand-built traces to the long-transaction, in-transaction and htmx rules and
 * compares the issues that come back, down to hint text and fingerprint. The helpers long_tx,
 * in_tx and htmx each build a trace from JSON attribute texts or span texts and run one rule on
 * it, so a test holds just its input and the expected result. Expected fingerprints go through fp,
 * which takes the joined parts as readable text. Issue order is part of what is checked, since the
 * tests index into the result or compare whole lists. Tests share constants but no mutable state,
 * so they can run in any order.
 */
#include <gtest/gtest.h>

#include "analysis/rules.hpp"
#include "analysis/detail/test_support.hpp"

namespace qb::analysis {
namespace {

using test::fp;
using test::span;

// Repeats the rule's text in full, so a change of wording there has to be made here too. This is
// the hint for every client but "sqlalchemy", a span without db.client included.
constexpr std::string_view kDjangoLong =
    "Rows locked inside stay locked until COMMIT: keep slow work (HTTP calls, emails, heavy Python) out of the "
    "`atomic()` block.";
constexpr std::string_view kHttpSqlalchemy =
    "The transaction stays open, holding its locks, while the other service answers: make the call before the "
    "transaction, or after the commit.";
constexpr std::string_view kHttpOther =
    "The transaction stays open, holding its locks, while the other service answers: make the call before "
    "`atomic()` or in `transaction.on_commit(...)`.";

// Runs the rule on a trace of one root transaction. `duration` is in microseconds while the
// threshold is in milliseconds: the default limit of 500 ms is met by 500000.
std::vector<protocol::Issue> long_tx(std::int64_t duration, std::string_view attrs, protocol::Thresholds t = {}) {
  return long_transaction_rule(test::trace_of({.spans = {span("t1", "transaction", "atomic", duration, attrs)}}), t);
}

TEST(LongTransaction, LimitTitleAndSavepoints) {
  // Exactly on the limit: the rule skips durations below it, so 500000 is reported and 499999,
  // further down, is not.
  auto issues = long_tx(500000, R"({"db.alias":"default","code.origin":"app/views.py:9 in checkout"})");
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].kind, "long-transaction");
  EXPECT_EQ(issues[0].title, "Long transaction: 500 ms on default");
  EXPECT_EQ(issues[0].culprit, "app/views.py:9 in checkout");
  EXPECT_EQ(issues[0].hint, kDjangoLong);
  // The culprit keeps ":9" but the fingerprint drops it, so the issue keeps its identity when the
  // code moves to another line of the same file.
  EXPECT_EQ(issues[0].fingerprint, fp("1|long-transaction|default|app/views.py in checkout"));
  EXPECT_EQ(issues[0].span_ids, std::vector<std::string>{"t1"});

  EXPECT_TRUE(long_tx(499999, "{}").empty());
  EXPECT_TRUE(long_tx(900000, R"({"db.transaction.savepoint":true})").empty());
  // A savepoint attribute that is present but falsy leaves the span a real transaction; testing
  // for mere presence would lose this issue.
  EXPECT_EQ(long_tx(900000, R"({"db.transaction.savepoint":0})").size(), 1u);
  EXPECT_EQ(long_tx(900000, R"({"db.transaction.savepoint":""})").size(), 1u);
  // INT64_MAX milliseconds does not fit in 64-bit microseconds. A conversion that wrapped round to
  // a small or negative limit would report this span.
  EXPECT_TRUE(long_tx(900000, "{}", {.long_transaction_ms = INT64_MAX}).empty());

  // Values of the wrong type or absent: a numeric code.origin gives no culprit, and a missing
  // alias is written as "None" in both title and fingerprint.
  auto bare = long_tx(1501500, R"({"db.client":"sqlalchemy","code.origin":5})");
  ASSERT_EQ(bare.size(), 1u);
  // 1501.5 ms becomes 1502, while 2500.5 ms below becomes 2500: halves go to the even neighbour.
  // Rounding halves up would give 2501 there.
  EXPECT_EQ(bare[0].title, "Long transaction: 1502 ms on None");
  EXPECT_EQ(bare[0].culprit, std::nullopt);
  EXPECT_EQ(bare[0].fingerprint, fp("1|long-transaction|None|"));
  EXPECT_TRUE(bare[0].hint->find("`with session.begin()`") != std::string::npos);
  EXPECT_EQ(long_tx(2500500, "{}")[0].title, "Long transaction: 2500 ms on None");
}

// The order of `spans` matters: issues come out in the order in which each group's first call
// appears, and the ids inside an issue follow the trace.
std::vector<protocol::Issue> in_tx(std::vector<std::string> spans) {
  return in_transaction_rule(test::trace_of({.spans = std::move(spans)}));
}

// Calls given this same origin share a culprit, which leaves kind and client to decide whether
// they fall into one group.
constexpr std::string_view kCallOrigin = R"({"code.origin":"app/pay.py:4 in pay"})";

TEST(InTransaction, OutermostRealTransactionDecides) {
  // From "h" the chain goes sp2, t, sp1. Both savepoints are passed over, so "t" decides and its
  // client picks the hint. Counting either savepoint would select the other hint, as sp2 names
  // django and sp1 no client.
  auto issues = in_tx({
      span("sp1", "transaction", "savepoint", 1, R"({"db.transaction.savepoint":true})"),
      span("t", "transaction", "atomic", 1, R"({"db.client":"sqlalchemy"})", "sp1"),
      span("sp2", "transaction", "savepoint", 1, R"({"db.transaction.savepoint":true,"db.client":"django"})", "t"),
      span("h", "http.client", "POST pay", 1, kCallOrigin, "sp2"),
  });
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].kind, "in-transaction");
  EXPECT_EQ(issues[0].title, "HTTP call inside a transaction \u00b7 POST pay");
  EXPECT_EQ(issues[0].hint, kHttpSqlalchemy);
  EXPECT_EQ(issues[0].culprit, "app/pay.py:4 in pay");
  EXPECT_EQ(issues[0].fingerprint, fp("1|in-transaction|http.client|app/pay.py in pay"));
  EXPECT_EQ(issues[0].span_ids, std::vector<std::string>{"h"});
}

TEST(InTransaction, NearMissesAreNotReported) {
  struct Case {
    const char* name;
    std::vector<std::string> spans;
  };
  // The last three cases and the eager task fail on the call itself or its kind, before or without
  // a useful walk; the others have a parent id but find no transaction, or meet a deferral. A
  // deferral above the transaction silences the call just as one on it does.
  const Case cases[] = {
      {"on_commit on the transaction",
       {span("t", "transaction", "a", 1, R"({"db.transaction.on_commit":true})"), span("h", "http.client", "h", 1, "{}", "t")}},
      {"on_commit higher up",
       {span("v", "view", "v", 1, R"({"db.transaction.on_commit":1})"), span("t", "transaction", "a", 1, "{}", "v"),
        span("h", "http.client", "h", 1, "{}", "t")}},
      {"parent not in the trace", {span("t", "transaction", "a", 1), span("h", "http.client", "h", 1, "{}", "gone")}},
      {"no transaction above", {span("v", "view", "v", 1), span("h", "http.client", "h", 1, "{}", "v")}},
      {"only a savepoint above",
       {span("t", "transaction", "a", 1, R"({"db.transaction.savepoint":true})"), span("h", "http.client", "h", 1, "{}", "t")}},
      {"eager task", {span("t", "transaction", "a", 1), span("e", "task.enqueue", "e", 1, R"({"task.eager":true})", "t")}},
      {"other kinds", {span("t", "transaction", "a", 1), span("q", "sql", "q", 1, "{}", "t")}},
      {"no parent at all", {span("t", "transaction", "a", 1), span("h", "http.client", "h", 1)}},
  };
  for (const Case& c : cases) {
    // All cases fail at the same assertion, so the name is what tells them apart in the output.
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(in_tx(c.spans).empty());
  }
}

TEST(InTransaction, GroupsByKindCulpritAndClient) {
  // "m" stands between e2 and e3 on purpose: the rule's shortcut for a key equal to the last one
  // misses at e3, which must then find the first group again through the map. The eager e4 is left
  // out.
  auto issues = in_tx({
      span("t", "transaction", "a", 1),
      span("e1", "task.enqueue", "send_mail", 1, kCallOrigin, "t"),
      span("e2", "task.enqueue", "send_mail", 1, R"({"code.origin":"app/pay.py:4 in pay","task.eager":false})", "t"),
      span("m", "mail", "welcome", 1, "{}", "t"),
      span("e3", "task.enqueue", "send_mail", 1, kCallOrigin, "t"),
      span("e4", "task.enqueue", "send_mail", 1, R"({"code.origin":"app/pay.py:4 in pay","task.eager":true})", "t"),
      span("s", "transaction", "b", 1, R"({"db.client":"sqlalchemy"})"),
      span("h1", "http.client", "GET x", 1, kCallOrigin, "t"),
      span("h2", "http.client", "GET x", 1, kCallOrigin, "s"),
  });
  ASSERT_EQ(issues.size(), 4u);
  EXPECT_EQ(issues[0].title, "Task enqueued inside a transaction \u00b7 send_mail");
  // Counts the calls in the group, not the transactions around them.
  EXPECT_EQ(issues[0].count, 3);
  EXPECT_EQ(issues[0].span_ids, (std::vector<std::string>{"e1", "e2", "e3"}));
  EXPECT_EQ(issues[1].title, "Email sent inside a transaction \u00b7 welcome");
  EXPECT_EQ(issues[1].culprit, std::nullopt);
  EXPECT_EQ(issues[1].fingerprint, fp("1|in-transaction|mail|"));
  EXPECT_EQ(issues[1].hint, "The email goes out even if the transaction rolls back: send it with `transaction.on_commit(...)`.");
  // One HTTP call under each client: two issues, one fingerprint, two hints.
  EXPECT_EQ(issues[2].hint, kHttpOther);
  EXPECT_EQ(issues[3].hint, kHttpSqlalchemy);
  // The fingerprint is made of kind and stripped culprit; the client separates groups but is not
  // part of it.
  EXPECT_EQ(issues[2].fingerprint, issues[3].fingerprint);
}

// Calls in a row under alternating parents: each one's own parent chain decides.
TEST(InTransaction, EachCallWalksFromItsOwnParent) {
  // The first walk answers both "d" and "t": "t" holds a transaction, "d" is dropped for
  // deferring. Later calls read these stored answers, so h3 must stay dropped after h2 was
  // accepted, and h5 has no parent to ask.
  auto issues = in_tx({
      span("t", "transaction", "a", 1),
      span("d", "view", "deferred", 1, R"({"db.transaction.on_commit":true})", "t"),
      span("h1", "http.client", "GET x", 1, kCallOrigin, "d"),
      span("h2", "http.client", "GET x", 1, kCallOrigin, "t"),
      span("h3", "http.client", "GET x", 1, kCallOrigin, "d"),
      span("h4", "http.client", "GET x", 1, kCallOrigin, "t"),
      span("h5", "http.client", "GET x", 1, kCallOrigin),
  });
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].span_ids, (std::vector<std::string>{"h2", "h4"}));
}

TEST(InTransaction, ParentCyclesEnd) {
  // a and b are each other's parent, with a transaction in the loop; c is its own parent.
  auto issues = in_tx({
      span("a", "transaction", "a", 1, "{}", "b"),
      span("b", "view", "b", 1, "{}", "a"),
      span("h", "http.client", "h", 1, "{}", "b"),
      span("c", "http.client", "c", 1, "{}", "c"),
  });
  // The walk for "h" goes b, a and back to b, finding the transaction "a" on the way. "c" meets
  // just itself, which is no transaction.
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].span_ids, std::vector<std::string>{"h"});
}

// The in-transaction walk over every shape a parent structure can take: each row's issues, as
// "<span ids>@<hint>", where the hint tells which transaction's client won ("sqlalchemy" or
// "other"). Recorded from the rule as it walked each span's ancestors one by one, with a list of
// the spans visited; a faster walk must give the same.
TEST(InTransaction, EveryShapeOfParentsGivesTheSameIssues) {
  using test::Node;
  // The clients serve as markers: the hint chosen shows which transaction the walk settled on.
  constexpr std::string_view sa = R"({"db.client":"sqlalchemy"})";
  constexpr std::string_view dj = R"({"db.client":"django"})";
  constexpr std::string_view save = R"({"db.transaction.savepoint":true,"db.client":"sqlalchemy"})";
  constexpr std::string_view defer = R"({"db.transaction.on_commit":true})";
  struct Case {
    const char* name;
    // The calls in the table carry no code.origin, so those of one kind under one client merge
    // into a single issue, as in "h1,h2,h3@other".
    std::vector<Node> nodes;
    std::vector<std::string> want;
  };
  // In the cycle of two, h1 starts at t1 and meets t1, t2, so t2 (sqlalchemy) is last; h2 starts
  // at t2 and ends on t1 (django). For the tail into a cycle, "g" is the nearer transaction, but
  // c2 lies further up and wins.
  const Case cases[] = {
      {"chain: the outermost real transaction decides",
       {{"a", "transaction", "", dj}, {"b", "transaction", "a", sa}, {"c", "view", "b"}, {"h", "http.client", "c"},
        {"m", "mail", "h"}},
       {"h@other", "m@other"}},
      {"chain under a savepoint",
       {{"a", "transaction", "", save}, {"b", "transaction", "a", sa}, {"e", "task.enqueue", "b"}},
       {"e@sqlalchemy"}},
      {"chain deferred half-way",
       {{"a", "transaction", "", dj}, {"d", "view", "a", defer}, {"h1", "http.client", "d"}, {"h2", "http.client", "a"}},
       {"h2@other"}},
      {"cycle through a transaction",
       {{"a", "transaction", "b", sa}, {"b", "view", "a"}, {"h", "http.client", "b"}},
       {"h@sqlalchemy"}},
      {"cycle of two transactions: the last one met from each start",
       {{"t1", "transaction", "t2", dj}, {"t2", "transaction", "t1", sa}, {"h1", "http.client", "t1"},
        {"h2", "http.client", "t2"}, {"h3", "http.client", "t1"}},
       {"h1,h3@sqlalchemy", "h2@other"}},
      {"cycle of three with one transaction",
       {{"a", "view", "c"}, {"b", "transaction", "a", dj}, {"c", "view", "b"}, {"h1", "http.client", "a"},
        {"h2", "http.client", "b"}, {"h3", "http.client", "c"}},
       {"h1,h2,h3@other"}},
      {"cycle with a deferral anywhere in it",
       {{"a", "transaction", "b", dj}, {"b", "view", "c", defer}, {"c", "view", "a"}, {"h", "http.client", "a"}},
       {}},
      {"tail into a cycle: the cycle's transaction is outermost",
       {{"c1", "view", "c2"}, {"c2", "transaction", "c1", sa}, {"f", "view", "c1"}, {"g", "transaction", "f", dj},
        {"h", "http.client", "g"}},
       {"h@sqlalchemy"}},
      {"tail into a cycle without a transaction",
       {{"c1", "view", "c2"}, {"c2", "view", "c1"}, {"g", "transaction", "c1", dj}, {"h", "http.client", "g"}},
       {"h@other"}},
      {"self-parent transaction",
       {{"t", "transaction", "t", sa}, {"h", "http.client", "t"}},
       {"h@sqlalchemy"}},
      {"self-parent calls",
       {{"t", "transaction", "", dj}, {"h", "http.client", "h"}, {"e", "task.enqueue", "e"}},
       {}},
      {"two roots",
       {{"t", "transaction", "", dj}, {"h1", "http.client", "t"}, {"r", "view", ""}, {"h2", "http.client", "r"}},
       {"h1@other"}},
      {"repeated ids: the later span of an id is the parent",
       {{"p", "transaction", "", dj}, {"p", "view", ""}, {"h1", "http.client", "p"},
        {"q", "view", ""}, {"q", "transaction", "", sa}, {"h2", "http.client", "q"}},
       {"h2@sqlalchemy"}},
      {"repeated ids part-way up a chain",
       {{"t", "transaction", "", dj}, {"x", "view", "t"}, {"x", "view", "gone"}, {"h", "http.client", "x"}},
       {}},
      {"repeated ids of the calls themselves (the last one is its own parent)",
       {{"t", "transaction", "", dj}, {"h", "http.client", "t"}, {"h", "http.client", "t"}, {"h", "mail", "h"}},
       {"h,h@other"}},
      {"missing parents",
       {{"t", "transaction", "gone", sa}, {"h1", "http.client", "t"}, {"h2", "http.client", "gone"}},
       {"h1@sqlalchemy"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const protocol::Issue& issue : in_tx(test::tree(c.nodes))) {
      EXPECT_EQ(issue.kind, "in-transaction");
      std::string ids;
      // Repeated ids are kept, which is how two calls both named "h" show up as "h,h".
      for (const std::string& id : issue.span_ids) ids += (ids.empty() ? "" : ",") + id;
      // Every hint of the other clients, and only theirs, points to transaction.on_commit.
      const bool other = issue.hint && issue.hint->find("transaction.on_commit") != std::string::npos;
      got.push_back(ids + "@" + (other ? "other" : "sqlalchemy"));
    }
    // Comparing whole lists also checks the number and order of issues, and that the rows with an
    // empty list report nothing.
    EXPECT_EQ(got, c.want);
  }
}

// `attrs` belongs to the trace itself, not to a span; the trace has no spans.
std::vector<protocol::Issue> htmx(std::string_view attrs) {
  return htmx_rule(test::trace_of({.spans = {}, .attrs = attrs}));
}

TEST(Htmx, RedirectAndWholePage) {
  // One request that was both redirected and answered with a whole page gives two issues, the
  // redirect first.
  auto issues = htmx(R"({"htmx.request":true,"htmx.redirected_to":"/login","http.status_code":302,
                         "http.method":"POST","http.route":"/cart","code.view":"shop.cart","htmx.full_page":1})");
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_EQ(issues[0].title, "htmx request redirected \u00b7 302 to /login");
  // Status and target appear in the title but stay out of the fingerprint, so redirects of one
  // route to different places count as the same issue.
  EXPECT_EQ(issues[0].fingerprint, fp("1|htmx|redirect|POST|/cart"));
  EXPECT_EQ(issues[0].culprit, "shop.cart");
  EXPECT_EQ(issues[0].count, 1);
  EXPECT_TRUE(issues[0].span_ids.empty());
  EXPECT_TRUE(issues[0].hint->starts_with("The browser follows a redirect inside htmx's request"));
  EXPECT_EQ(issues[1].title, "Whole page sent to htmx \u00b7 POST /cart");
  EXPECT_EQ(issues[1].fingerprint, fp("1|htmx|full-page|POST|/cart"));

  // The flag may be the text "1", the path stands in for the route, and an absent method reads as
  // GET.
  auto by_path = htmx(R"({"htmx.request":"1","http.route":"","http.path":"/cart/7","htmx.full_page":true})");
  ASSERT_EQ(by_path.size(), 1u);
  EXPECT_EQ(by_path[0].title, "Whole page sent to htmx \u00b7 GET /cart/7");
  EXPECT_EQ(by_path[0].culprit, std::nullopt);
  // With neither route nor path the title still ends in the space after the method.
  EXPECT_EQ(htmx(R"({"htmx.request":true,"htmx.full_page":true})")[0].title, "Whole page sent to htmx \u00b7 GET ");
  EXPECT_EQ(htmx(R"({"htmx.request":true,"htmx.redirected_to":""})")[0].title,
            "htmx request redirected \u00b7 None to ");

  // The htmx.request flag gates both issues: when it is falsy, or absent as in the next check, the
  // other attributes have no effect.
  EXPECT_TRUE(htmx(R"({"htmx.request":0,"htmx.full_page":true})").empty());
  EXPECT_TRUE(htmx(R"({"htmx.full_page":true,"htmx.redirected_to":"/x"})").empty());
  // A redirect target that is not a string counts as no redirect.
  EXPECT_TRUE(htmx(R"({"htmx.request":true,"htmx.redirected_to":5,"htmx.full_page":false})").empty());
}

}  // namespace
}  // namespace qb::analysis
