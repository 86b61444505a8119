#include "store/read/detail/attr_function.hpp"

#include <gtest/gtest.h>

#include <string>

#include "store/read/store_reader.hpp"
#include "store/testing/store_test_support.hpp"

namespace qb::store {
namespace {

// What one statement gives for one value: its type and text, or its error.
std::string answer_of(sqlite::Connection& connection, const std::string& expression, const std::string& json,
                      const char* key) {
  sqlite3_stmt* stmt = nullptr;
  const std::string sql = "SELECT typeof(" + expression + "), quote(" + expression + ")";
  if (sqlite3_prepare_v2(connection.get(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    return std::string("prepare: ") + sqlite3_errmsg(connection.get());
  }
  sqlite3_bind_text(stmt, 1, json.data(), static_cast<int>(json.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 2, key, -1, SQLITE_STATIC);
  std::string answer;
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    answer = std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))) + " " +
             reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
  } else {
    answer = std::string("error: ") + sqlite3_errmsg(connection.get());
  }
  sqlite3_finalize(stmt);
  return answer;
}

// qb_attr gives, for every shape of attributes, the value, type and error of json_extract, whether
// it settles the case itself or hands it to SQLite. The cases come twice, so that the second reads
// each text from the remembered last one.
TEST(AttrFunction, GivesWhatJsonExtractGives) {
  testing::TempDir dir;
  auto connection = open_reader(dir.path() / "store.sqlite3");
  ASSERT_TRUE(connection) << connection.error().text();
  struct Case {
    std::string json;
    const char* key;
  };
  const Case cases[] = {
      {R"({"service.role":"api","n":1})", "service.role"},
      {R"({"service.role":"api","n":1})", "n"},
      {R"({"service.role":"api","n":1})", "absent"},
      {R"( { "a" : -7 , "b" : true, "c": false, "d": null } )", "a"},
      {R"({"a":-7,"b":true,"c":false,"d":null})", "b"},
      {R"({"a":-7,"b":true,"c":false,"d":null})", "c"},
      {R"({"a":-7,"b":true,"c":false,"d":null})", "d"},
      {R"({"a":1,"a":2})", "a"},                                   // the first of repeated keys
      {R"({"a":9223372036854775807})", "a"},                        // the greatest integer
      {R"({"a":9223372036854775808})", "a"},                        // past it: a real
      {R"({"a":-9223372036854775808})", "a"},
      {R"({"a":-0})", "a"},
      {R"({"a":1.5e3})", "a"},
      {R"({"a":"x\u00e9\"y"})", "a"},                               // escapes in the value
      {R"({"\u0061":"escaped key"})", "a"},                         // and in a key
      {R"({"a":{"b":[1, 2]}})", "a"},                               // containers as JSON text
      {R"({"a":"caf\u00e9","b":[1,{"c":null}]})", "b"},
      {R"({"a":"\ud800"})", "a"},                                   // a lone surrogate
      {"{\"a\":\"\xC3\xA9\"}", "a"},                                 // UTF-8 as it is
      {"{\"a\":\"\xFF\"}", "a"},                                     // not UTF-8
      {R"(["a"])", "a"},
      {R"("text")", "a"},
      {R"(5)", "a"},
      {R"({"a":1} x)", "a"},                                        // malformed: an error
      {R"({"a":01})", "a"},
      {R"({"a":"line)" "\n" R"(break"})", "a"},
      {R"({"a":1,})", "a"},
      {"", "a"},
      {std::string(200, '[') + std::string(200, ']'), "a"},         // deeper than the reader's budget
      {"{\"a\":" + std::string(150, '[') + std::string(150, ']') + "}", "a"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.json.substr(0, 60) + " key " + c.key);
      EXPECT_EQ(answer_of(*connection, "qb_attr(?1, ?2)", c.json, c.key),
                answer_of(*connection, "json_extract(?1, '$.\"' || ?2 || '\"')", c.json, c.key));
    }
  }
  // NULL and blob arguments are SQLite's too.
  EXPECT_EQ(answer_of(*connection, "qb_attr(NULL, ?2)", "", "a"), "null NULL");
  EXPECT_EQ(answer_of(*connection, "qb_attr(CAST(?1 AS BLOB), ?2)", R"({"a":"b"})", "a"),
            answer_of(*connection, "json_extract(CAST(?1 AS BLOB), '$.\"' || ?2 || '\"')", R"({"a":"b"})", "a"));
}

}  // namespace
}  // namespace qb::store
