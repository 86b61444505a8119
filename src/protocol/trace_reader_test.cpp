/*
 * Checks both ways of reading a trace, from text and from a parsed value, against records built by
 * hand and against expected errors. One full document from a data file must give the same record
 * either way; short inline documents then cover defaults, error positions, the nesting limit and
 * the points where the value reader differs. Many inline documents extend one common opening of
 * known length, which lets the expected columns be counted by hand.
 */
#include "protocol/trace_reader.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.hpp"

namespace qb::protocol {
namespace {

using Kind = json::Error::Kind;

// Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string, which
// the caller then sees as a failed parse. QB_TESTDATA must be defined as a string literal holding
// the data directory.
std::string read_file(const std::string& name) {
  std::ifstream in(std::string(QB_TESTDATA) + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Members may be listed in any order here; the object sorts them, so it compares equal to one that
// was parsed.
json::Object attrs(std::vector<json::Object::Member> members) { return json::Object::from_unsorted(std::move(members)); }

// The required fields of a trace, open: callers append members and the closing brace.
const std::string kHead = R"({"id":"T","kind":"http","name":"GET /","start":1)";  // 48 bytes

// `levels` arrays nested inside each other, innermost empty.
std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The record that full_trace.json must produce. It serves both readers, so a change to the data
// file needs the same change here.
Trace expected_full_trace() {
  Trace t;
  t.id = "01JB8ZQ3V6W0N9XKTP5R2M4C7D";
  t.kind = "http";
  t.name = "GET /orders/{id}";
  t.start = 1730000000000000;
  t.duration = 48213;
  t.status = "error";
  // The number types matter as much as the values: integers without a sign are expected as uint64,
  // negative ones as int64 and 0.25 as a double.
  t.attrs = attrs({{"http.method", "GET"},
                   {"http.route", "/orders/<id>"},  // the later of the two wins
                   {"http.status_code", std::uint64_t{500}},
                   {"user.email", "ann@example.com"},
                   {"ratio", 0.25},
                   {"offset", std::int64_t{-3}},
                   {"tags", json::Array{"a", "b"}}});
  t.spans = {
      Span{"s1", std::nullopt, "sql", "SELECT orders", 1730000000001000, 1200, "ok",
           attrs({{"db.statement", "SELECT * FROM orders WHERE id = %s"},
                  {"db.params", json::Array{std::uint64_t{42}}},
                  {"db.rows", std::uint64_t{1}}})},
      Span{"s2", std::nullopt, "http.client", "GET api.example.com", 1730000000003000, 30000, "error", {}},
      Span{"s3", "s1", "redis", "GET", 1730000000004000, 10, "ok", attrs({{"db.system", "redis"}})},
  };
  t.logs = {
      Log{1730000000005000, "ERROR", "orders", "boom \"quoted\" \xc3\xa9",
          "Traceback (most recent call last):\n  ...", attrs({{"extra.order_id", std::uint64_t{42}}})},
      Log{1730000000006000, "INFO", "orders", "done", std::nullopt, {}},
  };
  json::Object frame = attrs({{"filename", "orders/views.py"},
                              {"lineno", std::uint64_t{12}},
                              {"function", "get"},
                              {"in_app", true},
                              {"locals", attrs({{"id", "42"}})}});
  // A full error record stands beside a text, a number and null, which must come through in the
  // same order and without conversion.
  t.errors = {
      attrs({{"time", std::uint64_t{1730000000005000}},
             {"type", "ValueError"},
             {"message", "bad id"},
             {"handled", false},
             {"span_id", "s2"},
             {"frames", json::Array{frame}},
             {"chain", json::Array{}}}),
      "a plain string",
      std::uint64_t{7},
      nullptr,
  };
  t.links = {Link{"called_by", "01JB8ZQ3V6W0N9XKTP5R2M4C7E", "s9"}, Link{"enqueued_by", "T2", "s1"}};
  t.issues = {
      Issue{"0123456789abcdef", 1, "slow-sql", "Slow query", "orders/views.py in get", std::nullopt, 1, {"s1"}},
      Issue{"fedcba9876543210", 1, "error", "ValueError: bad id", std::nullopt, std::nullopt, 0, {}},
  };
  return t;
}

TEST(TraceReader, ReadsEveryFieldInObjectAndArrayForms) {
  const std::string text = read_file("full_trace.json");
  auto from_text = trace_from_slice(text);
  ASSERT_TRUE(from_text) << from_text.error().message;
  EXPECT_EQ(*from_text, expected_full_trace());

  // The value reader follows the same rules to the same record.
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed) << parsed.error().message;
  // The parsed value is given away because the reader moves its texts and lists into the record;
  // it is not used again.
  auto from_value = trace_from_value(std::move(*parsed));
  ASSERT_TRUE(from_value) << from_value.error().message;
  EXPECT_EQ(*from_value, expected_full_trace());
}

// Runs accepted documents through the text reader and compares whole records, so a field that
// should have kept its default is checked along with those that were set.
TEST(TraceReader, FillsDefaultsAndAcceptsWhatTheRulesAllow) {
  Trace minimal;
  minimal.id = "T";
  minimal.kind = "http";
  minimal.name = "GET /";
  minimal.start = 1;

  struct Case {
    const char* name;
    std::string text;
    Trace want;
  };
  // Copies the minimal trace before changing it, so each case states only its difference and no
  // case affects another.
  auto with = [&](auto change) {
    Trace t = minimal;
    change(t);
    return t;
  };
  const Case cases[] = {
      {"only the required keys", kHead + "}", minimal},
      {"array form of four values", R"(["T","http","GET /",1])", minimal},
      {"white space around the document", " \t\r\n" + kHead + "}\n ", minimal},
      {"negative start read as written", R"({"id":"T","kind":"http","name":"GET /","start":-5})",
       with([](Trace& t) { t.start = -5; })},
      {"int64 extremes", R"({"id":"T","kind":"http","name":"GET /","start":-9223372036854775808,)"
                         R"("duration":9223372036854775807})",
       with([](Trace& t) {
         t.start = INT64_MIN;
         t.duration = INT64_MAX;
       })},
      {"escaped key matches after decoding", R"({"\u0069d":"T","kind":"http","name":"GET /","start":1})", minimal},
      {"span array id, null, kind, name, start", kHead + R"(,"spans":[["s",null,"sql","q",5]]})",
       with([](Trace& t) { t.spans = {Span{"s", std::nullopt, "sql", "q", 5, 0, "ok", {}}}; })},
      {"log array with null exception", kHead + R"(,"logs":[[7,"info","app","hi",null]]})",
       with([](Trace& t) { t.logs = {Log{7, "info", "app", "hi", std::nullopt, {}}}; })},
      {"null optional texts are absent", kHead + R"(,"spans":[{"id":"s","parent_id":null,"kind":"k","name":"n",)"
                                                 R"("start":2}],"issues":[{"fingerprint":"f","fingerprint_version":1,)"
                                                 R"("kind":"k","title":"t","culprit":null,"hint":null}]})",
       with([](Trace& t) {
         t.spans = {Span{"s", std::nullopt, "k", "n", 2, 0, "ok", {}}};
         t.issues = {Issue{"f", 1, "k", "t", std::nullopt, std::nullopt, 0, {}}};
       })},
      {"errors hold any JSON value", kHead + R"(,"errors":[1,"x",null,{}]})",
       with([](Trace& t) { t.errors = {std::uint64_t{1}, "x", nullptr, json::Object{}}; })},
      {"repeated attribute key keeps the later value", kHead + R"(,"attrs":{"a":1,"b":2,"a":3}})",
       with([](Trace& t) { t.attrs = attrs({{"a", std::uint64_t{3}}, {"b", std::uint64_t{2}}}); })},
      {"unknown keys skipped whatever they hold", kHead + R"(,"ID":5,"extra":{"deep":[1,{"x":null}]}})", minimal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = trace_from_slice(c.text);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

// One refused document with the error it must give. The position is kept as numbers because it is
// checked both in the error's fields and in its message.
struct ErrorCase {
  const char* name;
  std::string text;
  Kind kind;
  std::uint32_t line;
  std::uint32_t column;
  std::vector<std::string> mentions;  // what the message must name
};

// Checks the position twice, in the fields and as " at line L column C" inside the message, so the
// two cannot drift apart. The other words are only searched for, which leaves the rest of the
// wording free to change.
void expect_error(const ErrorCase& c, const json::Error& e) {
  EXPECT_EQ(e.kind, c.kind) << e.message;
  EXPECT_EQ(e.line, c.line) << e.message;
  EXPECT_EQ(e.column, c.column) << e.message;
  for (const std::string& m : c.mentions) EXPECT_NE(e.message.find(m), std::string::npos) << e.message << " lacks " << m;
  EXPECT_NE(e.message.find(" at line " + std::to_string(c.line) + " column " + std::to_string(c.column)),
            std::string::npos)
      << e.message;
}

TEST(TraceReader, ReportsEachErrorWithItsPosition) {
  // Columns count bytes from 1 and name the last byte read. After the 48 bytes of kHead, a
  // repeated "id" spans 50 to 53 and is refused at 53; a null status spans 59 to 62 and is refused
  // at 62. A list or map of the wrong type is reported at its opening bracket, a missing field at
  // the closing brace. For short arrays the length named is the position of the first field
  // without a default: ["s1"] gives 2, because parent_id may be missing and kind may not. The
  // unfinished "start":[ shows that a duplicate is refused before its value is looked at.
  const ErrorCase cases[] = {
      {"missing kind: the closing brace of a 35-byte document",
       R"({"id":"T","name":"GET /","start":1})", Kind::kMissingField, 1, 35, {"`kind`"}},
      {"several missing: the first in declaration order", R"({"name":"GET /","start":1})", Kind::kMissingField, 1,
       26, {"`id`"}},
      {"a key spelt ID is unknown", R"({"ID":"T","kind":"http","name":"GET /","start":1})", Kind::kMissingField, 1,
       49, {"`id`"}},
      {"multi-line document: line and column of the brace", "{\n  \"id\": \"T\",\n  \"kind\": \"http\",\n  \"name\": \"x\"\n}",
       Kind::kMissingField, 5, 1, {"`start`"}},
      {"duplicate refused at its key, equal values or not", kHead + R"(,"id":"T"})", Kind::kDuplicateField, 1, 53,
       {"`id`"}},
      {"duplicate refused before its value is read", kHead + R"(,"start":[)", Kind::kDuplicateField, 1, 56,
       {"`start`"}},
      {"status null", kHead + R"(,"status":null})", Kind::kWrongType, 1, 62, {"null", "a string"}},
      {"start with a fraction", R"({"id":"T","kind":"http","name":"GET /","start":1.0})", Kind::kWrongType, 1, 50,
       {"floating-point number", "a signed 64-bit integer"}},
      {"start -0 is a float", R"({"id":"T","kind":"http","name":"GET /","start":-0})", Kind::kWrongType, 1, 49,
       {"floating-point number", "a signed 64-bit integer"}},
      {"start above int64", R"({"id":"T","kind":"http","name":"GET /","start":9223372036854775808})",
       Kind::kOutOfRange, 1, 66, {"9223372036854775808", "a signed 64-bit integer"}},
      {"start as a string", R"({"id":"T","kind":"http","name":"GET /","start":"5"})", Kind::kWrongType, 1, 50,
       {"string \"5\"", "a signed 64-bit integer"}},
      {"document that is a number", "5", Kind::kWrongType, 1, 1, {"integer `5`", "a Trace"}},
      {"array of three values", R"(["T","http","GET /"])", Kind::kWrongLength, 1, 20,
       {"invalid length 3", "a Trace of 12 fields"}},
      {"array of thirteen values", R"(["T","http","GET /",1,0,"ok",{},[],[],[],[],[],7])", Kind::kWrongLength, 1, 49,
       {"invalid length 13", "a Trace of 12 fields"}},
      {"log array of four values", kHead + R"(,"logs":[[1,"info","app","hi"]]})", Kind::kWrongLength, 1, 78,
       {"invalid length 4", "a Log of 6 fields"}},
      {"span array of its id alone", kHead + R"(,"spans":[["s1"]]})", Kind::kWrongLength, 1, 64,
       {"invalid length 2", "a Span of 8 fields"}},
      {"issue array without its hint position", kHead + R"(,"issues":[["f",1,"k","t",null]]})", Kind::kWrongLength,
       1, 79, {"invalid length 5", "an Issue of 8 fields"}},
      {"span_ids holding a number",
       kHead + R"(,"issues":[{"fingerprint":"f","fingerprint_version":1,"kind":"k","title":"t","span_ids":[1]}]})",
       Kind::kWrongType, 1, 138, {"integer `1`", "a string"}},
      {"spans given as an object", kHead + R"(,"spans":{}})", Kind::kWrongType, 1, 58, {"map", "a sequence"}},
      {"a null span", kHead + R"(,"spans":[null]})", Kind::kWrongType, 1, 62, {"null", "a Span"}},
      {"attrs given as an array", kHead + R"(,"attrs":[]})", Kind::kWrongType, 1, 58, {"sequence", "a map"}},
      {"bytes after the document", kHead + "} x", Kind::kSyntax, 1, 51, {}},
      {"empty text", "", Kind::kSyntax, 1, 0, {"EOF"}},
      {"text ends where a value belongs", kHead + R"(,"spans":)", Kind::kSyntax, 1, 57, {"EOF"}},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = trace_from_slice(c.text);
    // Stops this test if the document was accepted, since error() may only be called on a failed
    // result.
    ASSERT_FALSE(got);
    expect_error(c, got.error());
  }
}

TEST(TraceReader, NestingBudgetCountsOnlyWhatIsBuilt) {
  // The document's object and `attrs` take two levels; the value under "a" the rest.
  auto with_attr_depth = [](int open_at_once) {
    // Two levels are already open at this point, so an argument of 127 writes 125 nested arrays
    // and 128 writes 126.
    return kHead + R"(,"attrs":{"a":)" + nested_arrays(open_at_once - 2) + "}}";
  };
  auto ok = trace_from_slice(with_attr_depth(127));
  EXPECT_TRUE(ok) << ok.error().message;

  // A budget of 128 lets 127 levels be open at once and refuses the next. The refused bracket is
  // the 126th array, at column 48 + 14 + 126 = 188, where 14 is the length of the text between
  // kHead and the first array.
  const std::string too_deep = with_attr_depth(128);
  auto fails = trace_from_slice(too_deep);
  ASSERT_FALSE(fails);
  EXPECT_EQ(fails.error().kind, Kind::kNesting);
  EXPECT_EQ(fails.error().line, 1u);
  // The array that would be the 128th open level.
  EXPECT_EQ(fails.error().column, kHead.size() + std::string(R"(,"attrs":{"a":)").size() + 126);

  // Skipped values take no levels at any depth.
  auto skipped = trace_from_slice(kHead + R"(,"unknown":)" + nested_arrays(300) + "}");
  // 300 levels far exceed the budget, yet they pass because the value of an unknown key is
  // skipped, not built.
  EXPECT_TRUE(skipped) << skipped.error().message;
}

// Covers the errors of the value reader, which sees keys in sorted order and has no text position
// to report.
TEST(TraceReader, ValueReaderDiffersOnlyWhereTheValueIsParsedAlready) {
  auto from_value = [](std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << v.error().message;
    return trace_from_value(std::move(*v));
  };
  struct Case {
    const char* name;
    std::string text;
    Kind kind;
    std::vector<std::string> mentions;
  };
  // Sorting affects only which bad value is met first. Missing fields are looked up in the table
  // afterwards, so with both id and kind absent it is still `id` that is named, as for text.
  const Case cases[] = {
      // The text reader meets `start` first; the parsed object's keys are sorted, so `name` comes first.
      {"first bad key in sorted order", R"({"start":"x","name":5,"id":"T","kind":"k"})", Kind::kWrongType,
       {"integer `5`", "a string"}},
      {"missing fields still in declaration order", R"({"start":1,"name":"n"})", Kind::kMissingField, {"`id`"}},
      {"one element too many gives the array's length", R"(["T","http","GET /",1,0,"ok",{},[],[],[],[],[],7])",
       Kind::kWrongLength, {"invalid length 13", "a Trace of 12 fields"}},
      {"too few elements", R"(["T","http"])", Kind::kWrongLength, {"invalid length 2", "a Trace of 12 fields"}},
      {"above int64", R"({"id":"T","kind":"k","name":"n","start":9223372036854775808})", Kind::kOutOfRange,
       {"9223372036854775808", "a signed 64-bit integer"}},
      {"float start", R"({"id":"T","kind":"k","name":"n","start":1e3})", Kind::kWrongType,
       {"floating-point number", "a signed 64-bit integer"}},
      {"a null link", R"({"id":"T","kind":"k","name":"n","start":1,"links":[null]})", Kind::kWrongType,
       {"null", "a Link"}},
      {"not a record", R"("T")", Kind::kWrongType, {"string \"T\"", "a Trace"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = from_value(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind) << got.error().message;
    EXPECT_EQ(got.error().line, 0u);
    EXPECT_EQ(got.error().message.find(" at line "), std::string::npos) << got.error().message;
    for (const std::string& m : c.mentions) {
      EXPECT_NE(got.error().message.find(m), std::string::npos) << got.error().message << " lacks " << m;
    }
  }
  // The text reader reports the bad key it meets first.
  auto text_error = trace_from_slice(R"({"start":"x","name":5,"id":"T","kind":"k"})");
  // The same document as the first case above, read as text: "start" is written before "name", so
  // its bad value is the one reported.
  ASSERT_FALSE(text_error);
  EXPECT_NE(text_error.error().message.find("string \"x\""), std::string::npos) << text_error.error().message;
}

}  // namespace
}  // namespace qb::protocol
