/*
 * Checks the listing renderers against exact expected text, so changes in wording, spacing or
 * order show up here. Each table pairs a row written as JSON with its line; row() parses the text,
 * the renderer gets the object, and SCOPED_TRACE names the case in a failure. The comparisons are
 * EXPECT, so one failing case does not stop the others. Timestamps in the rows lie a fixed three
 * minutes before kNow, which keeps the ages constant.
 */
#include "mcp/compact/listing_lines.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/reader.hpp"

namespace qb::mcp {
namespace {

constexpr std::int64_t kNow = 1'700'000'180'000'000;  // 3 minutes after the rows' times

json::Object row(std::string_view text) {
  auto parsed = json::parse(text);
  // EXPECT and not ASSERT, which cannot be used in a function that returns a value.
  EXPECT_TRUE(parsed.has_value()) << text;
  // Returns a copy, as `parsed` ends with the call. JSON that is no object gives an empty row, and
  // the mismatch then shows in the comparison.
  return parsed && parsed->as_object() ? *parsed->as_object() : json::Object{};
}

struct Case {
  const char* name;
  const char* row;
  const char* want;
};

TEST(TraceLine, ShowsOnlyThePiecesThatHoldSomething) {
  // Durations are microseconds: 45200 reads 45.2 ms, 150000 reads 150 ms. In the empty row the
  // four leading spaces are two after the empty id, one between empty kind and name, and one from
  // the separator. Its start reads as 0, and 1,700,000,180 seconds are 19675 whole days.
  const Case cases[] = {
      {"http with status, SQL and issues",
       R"({"id":"T1","kind":"http","name":"GET /orders","method":"GET","path":"/orders","http_status":200,
           "duration":45200,"queries":12,"db_time":30100,"issue_kinds":["slow-sql"],"start":1700000000000000})",
       "T1  GET /orders → 200 · 45.2 ms · 12 SQL (30.1 ms) · issues: slow-sql · 3m ago"},
      {"http without method: the word http and the name; no status without an integer",
       R"({"id":"T2","kind":"http","name":"GET /x","method":null,"http_status":null,"duration":1000,
           "start":1700000000000000})",
       "T2  http GET /x · 1.0 ms · 3m ago"},
      {"http without path: the name; a status of 404.0 is not an integer",
       R"({"id":"T3","kind":"http","name":"POST /a/{id}","method":"POST","path":"","http_status":404.0,
           "duration":1000,"start":1700000000000000})",
       "T3  POST POST /a/{id} · 1.0 ms · 3m ago"},
      {"a task state, never the error mark; non-strings skipped in issue kinds",
       R"({"id":"T4","kind":"task","name":"send_mail","task_state":"RETRY","status":"error","duration":2000000,
           "issue_kinds":[1,"n+1",null,"error"],"start":1700000000000000})",
       "T4  task send_mail (RETRY) · 2000 ms · issues: n+1, error · 3m ago"},
      {"no state: the error mark; queries 0 shows no SQL; an empty issue list shows nothing",
       R"({"id":"T5","kind":"command","name":"migrate","task_state":null,"status":"error","duration":150000,
           "queries":0,"db_time":900,"issue_kinds":[],"start":1700000000000000})",
       "T5  command migrate (error) · 150 ms · 3m ago"},
      {"nothing at all: aged from the epoch", "{}", "    · 0.0 ms · 19675d ago"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trace_line(row(c.row), kNow), c.want);
  }
}

TEST(IssueLine, HasTwoToFourLines) {
  // The title and the figures are there in both cases; culprit and hint add one line each. In the
  // second case null and "" are dropped alike, and so is the empty endpoints list.
  const Case cases[] = {
      {"culprit, hint and endpoints",
       R"({"kind":"n+1","title":"N+1 query: SELECT book","culprit":"app/views.py:42 in list_books",
           "hint":"Use select_related.","occurrences":7,"last_seen":1700000000000000,
           "endpoints":["GET /books","POST /books"],"fingerprint":"0123456789abcdef"})",
       "n+1  N+1 query: SELECT book\n"
       "    at app/views.py:42 in list_books\n"
       "    fix: Use select_related.\n"
       "    7× · last 3m ago · on GET /books, POST /books · fingerprint 0123456789abcdef"},
      {"neither culprit nor hint, no endpoints",
       R"({"kind":"error","title":"ValueError: bad","culprit":null,"hint":"","occurrences":1,
           "last_seen":1700000000000000,"endpoints":[],"fingerprint":"f"})",
       "error  ValueError: bad\n    1× · last 3m ago · fingerprint f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(issue_line(row(c.row), kNow), c.want);
  }
}

TEST(EndpointLine, SingularCallPluralErrors) {
  // 4.25 is exact in binary and its tie rounds to the even digit, giving 4.2. "1 errors" is
  // expected, since only the call count has a singular form. The last row lacks p50 and p95, which
  // read as 0.0 ms.
  const Case cases[] = {
      {"every piece",
       R"({"method":"GET","route":"/orders","calls":12,"p50":3000,"p95":9000,"avg_queries":4.25,"errors":2,
           "with_issues":3,"last_seen":1700000000000000})",
       "GET /orders · 12 calls · p50 3.0 ms · p95 9.0 ms · 4.2 SQL avg · 2 errors · 3 with issues · last 3m ago"},
      {"one call, one error; no SQL average at 0",
       R"({"method":"POST","route":"/pay","calls":1,"p50":150000,"p95":150000,"avg_queries":0,"errors":1,
           "with_issues":0,"last_seen":1700000000000000})",
       "POST /pay · 1 call · p50 150 ms · p95 150 ms · 1 errors · last 3m ago"},
      {"an integer SQL average", R"({"method":"GET","route":"/","calls":2,"avg_queries":3,"last_seen":1700000000000000})",
       "GET / · 2 calls · p50 0.0 ms · p95 0.0 ms · 3.0 SQL avg · last 3m ago"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(endpoint_line(row(c.row), kNow), c.want);
  }
}

TEST(CallLine, ThreeLines) {
  // The \n in the raw literal is a JSON escape, decoded by the parser; the line break and the
  // spaces after it become one space. The second row goes past a null statement and an empty
  // template to the name.
  const Case cases[] = {
      {"system, target and origin; the statement first",
       R"({"system":"postgresql","target":"shop","calls":30,"traces":10,"most_per_trace":3,"total":60000,
           "slowest":5000,"origin":"app/views.py:42 in list_books","statement":"SELECT *\n  FROM book",
           "template":"T","name":"N","sample_trace":"01ABC","key":"sql:shop:abc"})",
       "postgresql shop · ×30 in 10 traces · up to 3 per trace · total 60.0 ms · slowest 5.0 ms · "
       "app/views.py:42 in list_books\n"
       "    SELECT * FROM book\n"
       "    e.g. trace 01ABC · call:sql:shop:abc"},
      {"one trace; no system or target: the line begins with the separator; the name as last resort",
       R"({"calls":1,"traces":1,"most_per_trace":1,"total":100,"slowest":100,"statement":null,"template":"",
           "name":"GET","sample_trace":"01X","key":"k"})",
       " · ×1 in 1 trace · up to 1 per trace · total 0.1 ms · slowest 0.1 ms\n    GET\n    e.g. trace 01X · call:k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call_line(row(c.row)), c.want);
  }
}

TEST(LogLine, OneLineWithItsTrace) {
  // The message's line break must become a space, or the record would take two lines.
  EXPECT_EQ(log_line(row(R"({"time":1700000000000000,"level":"warning","logger":"app.orders",
                             "message":"slow\npayment","trace_name":"GET /orders","trace_id":"01T"})"),
                     kNow),
            "3m ago warning app.orders: slow payment · GET /orders (01T)");
}

}  // namespace
}  // namespace qb::mcp
