#include "store/read/trace_doc.hpp"

#include <gtest/gtest.h>

#include <string>

#include "store/read/written_store.hpp"

namespace qb::store {
namespace {

using testing::WrittenStore;

// Spacing, key order, escapes, non-ASCII text and a key the agent does not know: all of it must
// come back as sent, since the console hands the text on untouched.
constexpr std::string_view kOddlyWritten =
    "{ \"name\" : \"GET /caf\\u00e9\",\n  \"id\":\"D1\", \"kind\":\"http\", \"start\":1000,"
    "\"attrs\":{\"z\":1.50,\"a\":\"\xc3\xa9t\xc3\xa9\"}, \"x-unknown\": [1, 2 ,3] }";

TEST(TraceDoc, ReturnsTheStoredTextByteForByte) {
  WrittenStore store;
  const std::string payload = "[" + std::string(kOddlyWritten) + "]";
  store.write(payload);
  auto doc = trace_doc(store.reader(), "D1");
  ASSERT_TRUE(doc) << doc.error().text();
  ASSERT_TRUE(doc->has_value());
  EXPECT_EQ(**doc, kOddlyWritten);
}

TEST(TraceDoc, ReturnsTheDocumentWithTheIssuesTheAnalysisAdded) {
  WrittenStore store;
  const auto written =
      store.write(R"([{"id":"D2","kind":"http","name":"GET /slow","start":1000,)"
                  R"("spans":[{"id":"s1","kind":"sql","name":"SELECT","start":1001,"duration":400000,)"
                  R"("attrs":{"db.statement":"SELECT * FROM big","code.origin":"app/views.py:3"}}]}])");
  ASSERT_EQ(written.size(), 1u);
  ASSERT_NE(written[0].json.find("\"slow-sql\""), std::string::npos) << "the fixture should raise an issue";
  auto doc = trace_doc(store.reader(), "D2");
  ASSERT_TRUE(doc) << doc.error().text();
  ASSERT_TRUE(doc->has_value());
  EXPECT_EQ(**doc, written[0].json);
}

TEST(TraceDoc, UnknownIdIsAbsentNotAnError) {
  WrittenStore store;
  store.write(R"([{"id":"D1","kind":"http","name":"n","start":1}])");
  for (std::string_view id : {"D2", "", "d1", "D1 ", "' OR 1=1 --"}) {
    SCOPED_TRACE(id);
    auto doc = trace_doc(store.reader(), id);
    ASSERT_TRUE(doc) << doc.error().text();
    EXPECT_FALSE(doc->has_value());
  }
}

// An SDK writes the same file while no agent runs; what it stored comes back as it is, invalid
// UTF-8 included, and a value that is not text is an error rather than a guess.
TEST(TraceDoc, DocumentsWrittenByOthers) {
  WrittenStore store;
  store.write(R"([{"id":"D1","kind":"http","name":"n","start":1}])");
  sqlite::Connection sdk = testing::connect(store.file());
  const std::string broken = "{\"id\":\"D1\",\"name\":\"\xff\xfe\"}";
  auto update = sdk.prepare("UPDATE traces SET doc = ?1 WHERE id = 'D1'", "test");
  ASSERT_TRUE(update);
  update->bind(1, std::string_view(broken));
  ASSERT_TRUE(update->run());
  auto doc = trace_doc(store.reader(), "D1");
  ASSERT_TRUE(doc) << doc.error().text();
  ASSERT_TRUE(doc->has_value());
  EXPECT_EQ(**doc, broken);

  ASSERT_TRUE(sdk.execute("UPDATE traces SET doc = x'7b7d' WHERE id = 'D1'", "test"));
  auto blob = trace_doc(store.reader(), "D1");
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error().kind, StoreError::Kind::kSqlite);
}

TEST(TraceDoc, StoreWithoutSchemaIsAnSqliteError) {
  testing::TempDir dir;
  auto doc = trace_doc(StoreReader(dir.path() / "traces.v19.sqlite3"), "D1");
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().kind, StoreError::Kind::kSqlite);
  EXPECT_NE(doc.error().message.find("no such table"), std::string::npos) << doc.error().text();
}

}  // namespace
}  // namespace qb::store
