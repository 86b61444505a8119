/*
 * Checks the complete result of sql_span: the kind, the error flag, the span name and the full
 * attribute object. Each row's attributes are parsed and mapped by mapped_attrs, which joins name
 * and attributes into one text for a single comparison. Because the whole object is compared, an
 * attribute that is wrongly added, dropped or renamed fails the row, not just a wrong value.
 */
#include "analysis/otel/sql_span.hpp"

#include <gtest/gtest.h>

#include "analysis/detail/test_support.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace qb::analysis::otel {
namespace {

using test::object;

std::string mapped_attrs(std::string_view attrs_json, std::string_view system) {
  const MappedSpan span = sql_span("q", object(attrs_json), system);
  // Checked here rather than per row, since both hold for each mapped SQL span, even one whose
  // statement is empty.
  EXPECT_EQ(span.kind, "sql");
  EXPECT_FALSE(span.error);
  // The attributes come out with sorted keys, so the expected text lists db.alias before db.client
  // although sql_span sets db.client first.
  return span.name + " " + json::to_compact(json::Value(span.attrs));
}

TEST(SqlSpan, WritesTheQueryRulesAttributes) {
  struct Case {
    const char* name;
    const char* attrs;
    const char* system;
    const char* want;
  };
  // In the mariadb row the scope is cut after its last slash, leaving
  // instrumentation-instrumentation-mysql2, and the prefix is removed twice to give mysql2;
  // db.system keeps mariadb while db.vendor becomes mysql. The sqlite rows cut only at slashes and
  // backslashes, so the file extension stays, whereas a scope is also cut at dots:
  // io.opentelemetry.jdbc gives jdbc.
  const Case cases[] = {
      {"statement collapsed and fingerprinted, others dropped or kept",
       R"j({"db.query.text":"SELECT *  FROM users\n WHERE id IN (%s, %s,%s)","db.statement":"ignored","db.namespace":"shop","otel.scope":"opentelemetry.instrumentation.psycopg2","otel.span_kind":"client","net.peer.name":"db1","net.peer.port":5432,"db.user":"app","code.origin":"app.py:1","db.response.returned_rows":3})j",
       "postgresql",
       R"j(SELECT users {"code.origin":"app.py:1","db.alias":"shop","db.client":"psycopg2","db.fingerprint":"SELECT * FROM users WHERE id IN (...)","db.namespace":"shop","db.response.returned_rows":3,"db.statement":"SELECT * FROM users WHERE id IN (%s, %s,%s)","db.system":"postgresql","db.vendor":"postgresql","otel.scope":"opentelemetry.instrumentation.psycopg2","server.address":"db1","server.port":5432})j"},
      {"mariadb speaks as mysql; no alias gives the system",
       R"j({"db.statement":"begin","otel.scope":"@opentelemetry/instrumentation-instrumentation-mysql2"})j", "mariadb",
       R"j(BEGIN {"db.alias":"mariadb","db.client":"mysql2","db.fingerprint":"begin","db.statement":"begin","db.system":"mariadb","db.vendor":"mysql","otel.scope":"@opentelemetry/instrumentation-instrumentation-mysql2"})j"},
      {"sqlite alias is the file name",
       R"j({"db.statement":"SELECT 1","db.name":"/srv/app/data.sqlite3"})j", "sqlite",
       R"j(SELECT {"db.alias":"data.sqlite3","db.client":"otel","db.fingerprint":"SELECT 1","db.namespace":"data.sqlite3","db.statement":"SELECT 1","db.system":"sqlite","db.vendor":"sqlite"})j"},
      {"sqlite alias from a Windows path",
       R"j({"db.statement":"SELECT 1","db.namespace":"C:\\data\\app.db"})j", "sqlite",
       R"j(SELECT {"db.alias":"app.db","db.client":"otel","db.fingerprint":"SELECT 1","db.namespace":"app.db","db.statement":"SELECT 1","db.system":"sqlite","db.vendor":"sqlite"})j"},
      {"paths are not cut for other systems; a numeric namespace is text",
       R"j({"db.statement":"SELECT 1","db.namespace":7,"otel.scope":"io.opentelemetry.jdbc"})j", "h2",
       R"j(SELECT {"db.alias":"7","db.client":"jdbc","db.fingerprint":"SELECT 1","db.namespace":"7","db.statement":"SELECT 1","db.system":"h2","db.vendor":"h2","otel.scope":"io.opentelemetry.jdbc"})j"},
      {"a statement of white space only",
       R"j({"db.statement":"  \n "})j", "mysql",
       R"j(SQL {"db.alias":"mysql","db.client":"otel","db.fingerprint":"","db.statement":"","db.system":"mysql","db.vendor":"mysql"})j"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mapped_attrs(c.attrs, c.system), c.want);
  }
}

}  // namespace
}  // namespace qb::analysis::otel
