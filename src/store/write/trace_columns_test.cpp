/*
 * Checks the derived columns and the level numbers against small traces written as JSON. Each
 * trace passes through the same decoding helper as in the store's other tests, so the expectations
 * cover attribute values as they arrive in a document.
 */
#include "store/write/trace_columns.hpp"

#include <gtest/gtest.h>

#include "store/testing/store_test_support.hpp"

namespace qb::store {
namespace {

using testing::received;
using testing::trace_doc;

// `more` is spliced into the trace object as further JSON members, so it must bring its own key,
// as in "spans": [...].
TraceColumns columns_of(std::string_view more) { return trace_columns(received(trace_doc("T", 1, more)).trace); }

TEST(TraceColumns, DerivesTaskStateHtmxAndServiceFromTruthyAttributes) {
  struct Case {
    const char* attrs;
    std::optional<std::string> task_state;
    std::optional<std::string_view> htmx;
    const char* service;
  };
  const Case cases[] = {
      {"{}", std::nullopt, std::nullopt, ""},
      {R"({"task.state": "SUCCESS", "service.name": "shop"})", "success", std::nullopt, "shop"},
      {R"({"task.state": "\u0130STANBUL"})", "i\u0307stanbul", std::nullopt, ""},
      {R"({"task.state": "", "service.name": 0})", std::nullopt, std::nullopt, ""},
      {R"({"service.name": "0"})", std::nullopt, std::nullopt, "0"},
      {R"({"htmx.request": true, "htmx.boosted": false})", std::nullopt, "request", ""},
      {R"({"htmx.request": "true", "htmx.boosted": 1})", std::nullopt, "boosted", ""},
      {R"({"htmx.request": false, "htmx.boosted": true})", std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attrs);
    TraceColumns columns = columns_of(std::string(R"("attrs": )") + c.attrs);
    EXPECT_EQ(columns.task_state, c.task_state);
    EXPECT_EQ(columns.htmx, c.htmx);
    EXPECT_EQ(columns.service, c.service);
  }
}

// Durations 5 and 7 make 12; the 100 belongs to a span of kind "SQL", which is not counted. The
// second query names no alias and is listed as default. Both entries of errors count, even the
// bare 3.
TEST(TraceColumns, CountsSqlSpansMailsAndIssues) {
  TraceColumns columns = columns_of(R"("spans": [
      {"id": "a", "kind": "sql", "name": "q", "start": 1, "duration": 5, "attrs": {"db.alias": "replica"}},
      {"id": "b", "kind": "sql", "name": "q", "start": 1, "duration": 7},
      {"id": "c", "kind": "SQL", "name": "q", "start": 1, "duration": 100},
      {"id": "d", "kind": "mail", "name": "m", "start": 1}],
    "errors": [{}, 3],
    "issues": [{"fingerprint": "f1", "fingerprint_version": 1, "kind": "n+1", "title": "t"},
               {"fingerprint": "f2", "fingerprint_version": 1, "kind": "error", "title": "t"}])");
  EXPECT_EQ(columns.queries, 2);
  EXPECT_EQ(columns.db_time, 12);
  EXPECT_EQ(columns.db_aliases, ",default,replica,");
  EXPECT_EQ(columns.cache_aliases, "");
  EXPECT_EQ(columns.mails, 1);
  EXPECT_EQ(columns.issues, 1);
  EXPECT_EQ(columns.issue_kinds, ",error,n+1,");
  EXPECT_EQ(columns.errors, 2);
  EXPECT_EQ(columns.attrs, "{}");
}

TEST(LevelNumber, KnowsOnlyTheLowerCaseNames) {
  EXPECT_EQ(level_number("debug"), 10);
  EXPECT_EQ(level_number("info"), 20);
  EXPECT_EQ(level_number("warning"), 30);
  EXPECT_EQ(level_number("error"), 40);
  EXPECT_EQ(level_number("critical"), 50);
  EXPECT_EQ(level_number("WARNING"), 0);
  EXPECT_EQ(level_number("warn"), 0);
  EXPECT_EQ(level_number(""), 0);
}

}  // namespace
}  // namespace qb::store
