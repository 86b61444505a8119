/*
 * Checks how an SQL span's parameters are found, parsed and hashed, by mapping whole spans with
 * sql_span and reading the result back. Each row gives span attributes as JSON text; param_attrs
 * parses and maps them and returns three compact JSON texts, which the loop compares with the
 * expected ones. Several rows reach the same values through different sources and expect the same
 * hash: [1,2] gives b874a9cb236f from attributes and from a Python tuple alike.
 */
#include "analysis/otel/sql_params.hpp"

#include <gtest/gtest.h>

#include <string>

#include "analysis/detail/test_support.hpp"
#include "analysis/otel/sql_span.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace qb::analysis::otel {
namespace {

using test::object;

// The three parameter attributes of the mapped span, or "none" for each one absent.
struct ParamAttrs {
  // The order matters: the return of param_attrs and the table rows fill these by position, and
  // all three are strings, so a swap would still compile.
  std::string params, names, hash;
};
// Goes through sql_span rather than find_sql_params, so the step that leaves out all three
// attributes when no source gives parameters is tested too.
ParamAttrs param_attrs(std::string_view attrs_json) {
  // The name "q" is not read by sql_span, and the system only decides other attributes, so one
  // fixed value serves each row.
  const MappedSpan span = sql_span("q", object(attrs_json), "postgresql");
  auto text = [&](std::string_view key) {
    const json::Value* v = span.attrs.find(key);
    // A string value is written with its JSON quotes, so the bare none of an absent attribute
    // cannot be mistaken for a value; the expected hashes carry quotes for the same reason.
    return v ? json::to_compact(*v) : std::string("none");
  };
  return {text("db.params"), text("db.param_names"), text("db.params_hash")};
}

// Expected hashes are the first 12 hex digits of SHA-1 over the compact text shown beside them,
// computed outside this code base.
TEST(SqlParams, ReadsEachSourceAndHashesTheValues) {
  struct Case {
    const char* name;
    const char* attrs;
    ParamAttrs want;
  };
  // The delimiter j is needed because texts such as "(1, 2)" hold a closing parenthesis followed
  // by a quote, which would end a plain raw string. In the first row the suffixes 0, 10 and 2 sort
  // as numbers to 0, 2, 10; as text, 10 would come before 2. Both +1 and 01 read as position 1, so
  // key order decides, and + sorts before 0. An empty tuple and an empty dict share one hash,
  // since names are not hashed, while unreadable text has none.
  const Case cases[] = {
      {"positional attributes in numeric order",
       R"j({"db.statement":"x","db.query.parameter.0":5,"db.query.parameter.10":"x","db.query.parameter.2":true})j",
       {R"j([5,true,"x"])j", "none", R"j("a6122db85f0c")j"}},
      {"named attributes in name order",
       R"j({"db.statement":"x","db.query.parameter.name":"a","db.query.parameter.id":1})j",
       {R"j([1,"a"])j", R"j(["id","name"])j", R"j("c566b0f48106")j"}},
      {"one non-numeric suffix makes them all named",
       R"j({"db.statement":"x","db.sql.args.0":1,"db.sql.args.x":2})j",
       {"[1,2]", R"j(["0","x"])j", R"j("b874a9cb236f")j"}},
      {"equal positions keep key order", R"j({"db.statement":"x","db.sql.args.+1":1,"db.sql.args.01":2})j",
       {"[1,2]", "none", R"j("b874a9cb236f")j"}},
      {"the first source wins", R"j({"db.statement":"x","db.query.parameter.0":3,"db.sql.args.0":4})j",
       {"[3]", "none", R"j("f1e31df9806c")j"}},
      {"a float parameter hashes by the system's float text",
       R"j({"db.statement":"x","db.sql.args.0":2.5,"db.sql.args.1":"x"})j",
       {R"j([2.5,"x"])j", "none", R"j("4f3c6b9516fb")j"}},
      {"a whole float keeps its fraction", R"j({"db.statement":"x","db.sql.args.0":100.0})j",
       {"[100.0]", "none", R"j("f5ca9ec6a8ba")j"}},
      {"postgresql values as an array", R"j({"db.statement":"x","db.postgresql.values":[42,"a@b.c"]})j",
       {R"j([42,"a@b.c"])j", "none", R"j("d3282813983f")j"}},
      {"postgresql values as a JSON string",
       R"j({"db.statement":"x","db.postgresql.values":"[\"o-17\", 19.99]"})j",
       {R"j(["o-17",19.99])j", "none", R"j("818adb1d4e30")j"}},
      {"postgresql values holding an object: the Python text is next",
       R"j({"db.statement":"x","db.postgresql.values":"{\"a\":1}","db.statement.parameters":"(1, 2)"})j",
       {"[1,2]", "none", R"j("b874a9cb236f")j"}},
      {"postgresql values that do not parse", R"j({"db.statement":"x","db.postgresql.values":"[1,"})j",
       {"none", "none", "none"}},
      {"Python tuple", R"j({"db.statement":"x","db.statement.parameters":" ('ada', 7, None) "})j",
       {R"j(["ada",7,null])j", "none", R"j("06e12b132c9b")j"}},
      {"Python list with a float", R"j({"db.statement":"x","db.statement.parameters":"[2.5, \"x\"]"})j",
       {R"j([2.5,"x"])j", "none", R"j("4f3c6b9516fb")j"}},
      {"one-element tuple", R"j({"db.statement":"x","db.statement.parameters":"(3,)"})j",
       {"[3]", "none", R"j("f1e31df9806c")j"}},
      {"empty tuple still has a hash", R"j({"db.statement":"x","db.statement.parameters":"()"})j",
       {"[]", "none", R"j("97d170e1550e")j"}},
      {"Python dict", R"j({"db.statement":"x","db.statement.parameters":"{'id': 1, \"name\": 'a'}"})j",
       {R"j([1,"a"])j", R"j(["id","name"])j", R"j("c566b0f48106")j"}},
      {"empty dict", R"j({"db.statement":"x","db.statement.parameters":"{}"})j",
       {"[]", "[]", R"j("97d170e1550e")j"}},
      {"dict key not quoted", R"j({"db.statement":"x","db.statement.parameters":"{id: 1}"})j",
       {"none", "none", "none"}},
      {"dict key not a string", R"j({"db.statement":"x","db.statement.parameters":"{1: 1}"})j",
       {"none", "none", "none"}},
      {"dict item without a colon", R"j({"db.statement":"x","db.statement.parameters":"{'a'}"})j",
       {"none", "none", "none"}},
      {"byte string in a tuple", R"j({"db.statement":"x","db.statement.parameters":"(b'x', 1)"})j",
       {"none", "none", "none"}},
      {"date object in a tuple",
       R"j({"db.statement":"x","db.statement.parameters":"(datetime.date(2024, 1, 2),)"})j",
       {"none", "none", "none"}},
      {"nested tuple", R"j({"db.statement":"x","db.statement.parameters":"((1, 2), 3)"})j", {"none", "none", "none"}},
      {"empty item", R"j({"db.statement":"x","db.statement.parameters":"(1,,2)"})j", {"none", "none", "none"}},
      {"not a literal at all", R"j({"db.statement":"x","db.statement.parameters":"1, 2"})j", {"none", "none", "none"}},
      {"parameters of the wrong type", R"j({"db.statement":"x","db.statement.parameters":["a"]})j",
       {"none", "none", "none"}},
      {"no source", R"j({"db.statement":"x"})j", {"none", "none", "none"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParamAttrs got = param_attrs(c.attrs);
    // Texts are compared, not values, so 100.0 written as 100 would fail.
    EXPECT_EQ(got.params, c.want.params);
    EXPECT_EQ(got.names, c.want.names);
    EXPECT_EQ(got.hash, c.want.hash);
  }
}

}  // namespace
}  // namespace qb::analysis::otel
