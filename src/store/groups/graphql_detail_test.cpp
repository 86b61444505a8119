/*
 * Checks the GraphQL operation detail at two levels: the resolver table and the span index on
 * documents parsed in memory, and graphql_detail on traces written to a store. Span texts are
 * built first and then wrapped, either in a bare document for the in-memory tests or in a whole
 * trace for the store. Reads of the store pass through `ranged`, which repeats each one with
 * several range sizes; `detail` unwraps its answer for tests that expect one. The store is written
 * before each test, and `set_doc` then replaces single documents.
 */
#include "store/groups/graphql_detail.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "store/read/written_store.hpp"
#include "store/testing/answer_text.hpp"
#include "store/testing/range_pacing.hpp"

namespace qb::store {
namespace {

using testing::WrittenStore;

// One span as JSON text, its id serving as its name too. The arguments are inserted unescaped, so
// they must not hold quotes or backslashes.
std::string span(std::string_view id, std::string_view kind, std::string_view parent, int duration,
                 std::string_view field = "") {
  // The member brings its own trailing comma, so that a span without a parent lacks "parent_id"
  // altogether instead of carrying an empty one.
  const std::string parent_member = parent.empty() ? std::string() : fmt::format(R"("parent_id":"{}",)", parent);
  const std::string attrs = field.empty() ? std::string() : fmt::format(R"("graphql.field":"{}")", field);
  return fmt::format(R"({{"id":"{}",{}"kind":"{}","name":"{}","start":1,"duration":{},"attrs":{{{}}}}})", id,
                     parent_member, kind, id, duration, attrs);
}

// A trace of `operation` with the given spans; `document` is the stored "graphql.document".
std::string operation_trace(std::string_view id, int start, std::string_view operation, std::string_view document,
                            const std::vector<std::string>& spans, std::string_view service = "shop") {
  // `document` goes in without quotes, as raw JSON: callers pass a quoted text, an object or null.
  return fmt::format(R"({{"id":"{}","kind":"http","name":"GraphQL {}","start":{},"duration":5000,)"
                     R"("attrs":{{"graphql.operation":"{}","graphql.operation.type":"query",)"
                     R"("graphql.document":{},"service.name":"{}"}},"spans":[{}]}})",
                     id, operation, start, operation, document, service, fmt::join(spans, ","));
}

// A text that does not parse fails the test but still leaves a null in its place, because the
// number of documents is the divisor of the resolver means.
std::vector<json::Value> parsed(const std::vector<std::string>& texts) {
  std::vector<json::Value> docs;
  for (const std::string& text : texts) {
    auto value = json::parse(text);
    // ADD_FAILURE, since the ASSERT macros return without a value and cannot stand in a function
    // that returns one.
    if (!value) ADD_FAILURE() << "not JSON: " << text;
    docs.push_back(value ? *value : json::Value());
  }
  return docs;
}

std::string doc_with(const std::vector<std::string>& spans) {
  return fmt::format(R"({{"spans":[{}]}})", fmt::join(spans, ","));
}

// A query counts for the field of its direct parent: q1 for Query.b, and q4 for Query.c although
// its parent is a template span. q2 stops at x, which has no field, q3 has no parent in the
// document, and Query.unknown gets no row because no resolver span carries it.
TEST(GraphqlResolvers, CountsResolversAndTheQueriesDirectlyUnderThem) {
  const std::vector<json::Value> docs = parsed({doc_with({
      span("a", "function", "", 5, "Query.a"),
      span("b", "function", "", 9, "Query.b"),
      span("c", "function", "", 5, "Query.c"),
      span("q1", "sql", "b", 1),
      span("x", "function", "a", 1),  // no field: not a resolver, and it hides its parent's field
      span("q2", "sql", "x", 1),
      span("q3", "sql", "missing", 1),
      span("t", "template", "", 1, "Query.c"),  // a field, but not a resolver span
      span("q4", "sql", "t", 1),
      span("u", "template", "", 1, "Query.unknown"),
      span("q5", "sql", "u", 1),
  })});
  // The greatest total comes first; Query.a and Query.c tie at 5. One document makes each divisor
  // 1.
  EXPECT_EQ(json::to_compact(graphql_resolvers(docs)),
            R"([{"field":"Query.b","p95":9,"per_call":1.0,"queries_per_call":1.0,"total":9},)"
            R"({"field":"Query.a","p95":5,"per_call":1.0,"queries_per_call":0.0,"total":5},)"
            R"({"field":"Query.c","p95":5,"per_call":1.0,"queries_per_call":1.0,"total":5}])");
  EXPECT_EQ(json::to_compact(graphql_resolvers({})), "[]");
}

TEST(GraphqlResolvers, DocumentsOfAnyShapeAreReadWithoutFailing) {
  // In the third document the query's parent_id is the empty text. The query has no id itself and
  // so shares that index entry, but the function span comes later and wins it. The fourth
  // document's field is a number, so its span is no resolver.
  const std::vector<json::Value> docs = parsed({
      R"({"spans":{"not":"a list"}})",
      R"([1,2])",
      R"({"spans":[{"kind":"sql","parent_id":""},null,7,)"
      R"({"id":5,"kind":"function","duration":"x","attrs":{"graphql.field":"F"}}]})",
      R"({"spans":[{"kind":"function","duration":1.5,"attrs":{"graphql.field":3}}]})",
  });
  // Four documents: one call of F (duration 0, its id read as the empty text) and the query under it.
  EXPECT_EQ(json::to_compact(graphql_resolvers(docs)),
            R"([{"field":"F","p95":0,"per_call":0.2,"queries_per_call":0.2,"total":0}])");
}

// Three spans give two entries, since the span without an id is filed under the empty text.
TEST(GraphqlSpanIndex, ALaterSpanOfOneIdWins) {
  const json::Value spans = *json::parse(R"([{"id":"a","n":1},{"n":2},{"id":"a","n":3}])");
  const auto index = graphql_span_index(*spans.as_array());
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(json::to_compact(*index.at("a")->find("n")), "3");
  EXPECT_EQ(json::to_compact(*index.at("")->find("n")), "2");
}

// A store holding three traces of one operation, two of service "shop" and one of "admin".
class GraphqlDetail : public ::testing::Test {
 protected:
  // The durations 1000, 3000 and 7 differ so that totals and percentiles reveal which traces were
  // read; the starts make G3 the newest.
  void SetUp() override {
    // Two executions, each one resolver span with two queries under it; the newer one recorded
    // another document. A third trace belongs to another service.
    store_.write(fmt::format(
        "[{},{},{}]",
        operation_trace("G1", 1001, "query Orders", R"("query Orders { old }")",
                        {span("r", "function", "", 1000, "Query.orders"), span("q1", "sql", "r", 1),
                         span("q2", "sql", "r", 1)}),
        operation_trace("G2", 1002, "query Orders", R"({"text":"query Orders { orders { id } }"})",
                        {span("r", "function", "", 3000, "Query.orders"), span("q1", "sql", "r", 1),
                         span("q2", "sql", "r", 1)}),
        operation_trace("G3", 1003, "query Orders", "null", {span("r", "function", "", 7, "Query.orders")}, "admin")));
  }

  // The answer; none, with a test failure, when the read fails or finds nothing.
  std::optional<json::Object> detail(std::string_view operation, std::string_view service) {
    auto answer = ranged(operation, service);
    // Two ways to have no answer: the read failed, or it succeeded and holds an empty optional.
    if (!answer || !answer->has_value()) {
      ADD_FAILURE() << (answer ? "no such operation" : answer.error().text());
      return std::nullopt;
    }
    return *answer;
  }

  // The detail, read with one range after reading it in ranges of one, two and three traces (the
  // same answer, else a test failure).
  std::expected<std::optional<json::Object>, StoreError> ranged(std::string_view operation, std::string_view service) {
    // The second function turns each answer into text, by which the answers of the different range
    // sizes are compared.
    return testing::read_with_every_range_size([&] { return graphql_detail(store_.reader(), operation, service, 40); },
                                               [](const auto& answer) { return testing::answer_text(answer); });
  }

  // Overwrites only the doc column, leaving the trace's other columns as the writer set them.
  // `sql_value` is spliced in as an SQL literal, so callers bring its quotes or blob prefix.
  void set_doc(std::string_view id, std::string_view sql_value) {
    sqlite::Connection connection = testing::connect(store_.file());
    ASSERT_TRUE(connection.execute(fmt::format("UPDATE traces SET doc = {} WHERE id = '{}'", sql_value, id), "doc"));
  }

  WrittenStore store_;
};

TEST_F(GraphqlDetail, SummaryDocumentAndResolversOfOneService) {
  auto answer = detail("query Orders", "shop");
  ASSERT_TRUE(answer);
  // A copy, because the members checked separately are erased before the exact comparison.
  json::Object object = *answer;
  EXPECT_EQ(*object.find("summary")->find("calls")->as_signed(), 2);
  EXPECT_EQ(object.find("recent")->as_array()->size(), 2u);
  for (const char* key : {"histogram", "issues", "series", "slowest", "summary", "recent"}) object.erase(key);
  // Durations 1000 and 3000 give the total 4000 and, at index trunc(2 x 0.95) = 1, the p95 3000.
  // Four queries over two documents are 2.0 per call. The document is that of G2, the newer trace.
  EXPECT_EQ(json::to_compact(object),
            R"({"document":{"text":"query Orders { orders { id } }"},"name":null,"operation":"query Orders",)"
            R"("resolvers":[{"field":"Query.orders","p95":3000,"per_call":1.0,"queries_per_call":2.0,)"
            R"("total":4000}],"type":"query"})");

  // An empty service selects the traces of every service, so G3 joins the count.
  auto everyone = detail("query Orders", "");
  ASSERT_TRUE(everyone);
  EXPECT_EQ(*everyone->find("summary")->find("calls")->as_signed(), 3);
  EXPECT_TRUE(everyone->find("document")->is_null());  // the newest (G3) stored null

  // An unknown operation is an empty answer, not an error; `detail` would report it as a failure,
  // hence `ranged`.
  auto unknown = ranged("query Nobody", "");
  ASSERT_TRUE(unknown) << unknown.error().text();
  EXPECT_FALSE(unknown->has_value());
}

TEST_F(GraphqlDetail, ADocumentThatIsNotJsonCountsInTheSummaryOnly) {
  set_doc("G2", "'{not json'");
  auto answer = detail("query Orders", "shop");
  ASSERT_TRUE(answer);
  const json::Object& object = *answer;
  EXPECT_EQ(*object.find("summary")->find("calls")->as_signed(), 2);
  // G1 alone: its document, and n = 1.
  EXPECT_EQ(json::to_compact(*object.find("document")), R"("query Orders { old }")");
  EXPECT_EQ(json::to_compact(*object.find("resolvers")),
            R"([{"field":"Query.orders","p95":1000,"per_call":1.0,"queries_per_call":2.0,"total":1000}])");

  // Valid JSON, but not an object. G2 is still unreadable, so no document is left to supply the
  // type or a resolver.
  set_doc("G1", "'[]'");
  auto none = detail("query Orders", "shop");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->find("type")->is_null());
  EXPECT_EQ(json::to_compact(*none->find("resolvers")), "[]");
}

TEST_F(GraphqlDetail, ADocumentStoredAsABlobIsASqliteError) {
  // The column's text affinity turns numbers into text; a blob (an SDK may write one) stays a blob.
  set_doc("G1", "x'7b7d'");
  // One blob fails the whole read, whereas text that is not JSON is merely left out of the
  // document's part.
  auto answer = ranged("query Orders", "");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, StoreError::Kind::kSqlite);
  EXPECT_EQ(answer.error().message, "a stored document is not text");
}

}  // namespace
}  // namespace qb::store
