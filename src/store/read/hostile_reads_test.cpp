// Every read over a store it cannot use and over search texts no person types: each answers the
// error its caller can act on, or a correct (here empty) result, and none crashes or leaves
// anything behind.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "store/read/call_reads.hpp"
#include "store/read/clear_store.hpp"
#include "store/read/completion_values.hpp"
#include "store/read/counts.hpp"
#include "store/read/list_logs.hpp"
#include "store/read/list_mails.hpp"
#include "store/read/read_corpus.hpp"
#include "store/read/related_traces.hpp"
#include "store/read/snapshot.hpp"
#include "store/services/services_map.hpp"

namespace qb::store {
namespace {

// A read reduced to what the tests look at: its error, or how many rows or entries it gave.
using Outcome = std::expected<std::size_t, StoreError>;
using Read = std::function<Outcome(const StoreReader&, std::string_view search)>;

// T has to be named at each call: it cannot be deduced through the std::function parameter when a
// lambda is passed. On an error `size` is not called and the StoreError is passed on whole, so
// tests can still check its kind and message.
template <class T>
Outcome size_of(const std::expected<T, StoreError>& result, const std::function<std::size_t(const T&)>& size) {
  if (!result) return std::unexpected(result.error());
  return size(*result);
}

// Adds up the lengths of the members that are arrays and takes every other member as 0: {"a": [1,
// 2], "b": 3} gives 2. A total of 0 therefore says nothing about numbers or nested objects in the
// result.
std::size_t entries_of(const json::Object& object) {
  std::size_t n = 0;
  for (const auto& [key, value] : object) n += value.as_array() != nullptr ? value.as_array()->size() : 0;
  return n;
}

// The name labels failures and, for the search reads, is also the key looked up in
// bad_search_kind, so the two spellings must agree.
struct NamedRead {
  const char* name;
  Read read;
};

// The reads that take a search text.
const std::vector<NamedRead>& search_reads() {
  static const std::vector<NamedRead> reads = {
      {"list_logs",
       [](const StoreReader& r, std::string_view s) {
         return size_of<CursorPage>(list_logs(r, s, 50, std::nullopt),
                                    [](const CursorPage& p) { return p.rows.size(); });
       }},
      {"list_mails",
       [](const StoreReader& r, std::string_view s) {
         return size_of<CursorPage>(list_mails(r, s, 50, std::nullopt),
                                    [](const CursorPage& p) { return p.rows.size(); });
       }},
      {"call_groups",
       [](const StoreReader& r, std::string_view s) {
         return size_of<std::vector<json::Object>>(call_groups(r, s, 50),
                                                   [](const std::vector<json::Object>& g) { return g.size(); });
       }},
      {"calls_summary",
       [](const StoreReader& r, std::string_view s) {
         return size_of<json::Object>(calls_summary(r, s), [](const json::Object& o) {
           // A "calls" that is not an integer becomes -1, which the cast turns into the largest
           // size_t, so it fails the comparison with 0 instead of passing as an empty result.
           return static_cast<std::size_t>(o.find("calls")->as_int64().value_or(-1));
         });
       }},
      {"services_map",
       [](const StoreReader& r, std::string_view s) { return size_of<json::Object>(services_map(r, s), entries_of); }},
  };
  return reads;
}

// The reads without a search text (which is ignored).
const std::vector<NamedRead>& plain_reads() {
  static const std::vector<NamedRead> reads = {
      {"counts",
       [](const StoreReader& r, std::string_view) { return size_of<json::Object>(counts(r, ""), entries_of); }},
      {"completion_values",
       [](const StoreReader& r, std::string_view) {
         return size_of<json::Object>(completion_values(r, "shop"), entries_of);
       }},
      {"related_traces",
       [](const StoreReader& r, std::string_view) {
         return size_of<json::Object>(related_traces(r, "checkout"), entries_of);
       }},
      {"snapshot",
       [](const StoreReader& r, std::string_view) {
         // Finding no snapshot is a success of size 0, distinct from an error.
         return size_of<std::optional<json::Object>>(snapshot(r, "checkout", false),
                                                     [](const std::optional<json::Object>& s) { return s ? 1u : 0u; });
       }},
      {"clear_store",
       [](const StoreReader& r, std::string_view) {
         // This read runs only in the two tests whose stores hold no data; the test over the
         // written corpus loops over search_reads alone, so its final row count does not depend on
         // clear_store.
         return size_of<std::int64_t>(clear_store(r),
                                      [](const std::int64_t& n) { return static_cast<std::size_t>(n); });
       }},
  };
  return reads;
}

// Which error a caller sees when both the store and the search text are bad: list_logs and
// call_groups open the store first, the others compile first.
TEST(HostileReads, StoreThatCannotBeOpenedAgainstABadSearch) {
  testing::TempDir dir;  // a directory where the store file should be
  const StoreReader reader(dir.path());
  // A read added to search_reads needs an entry here too, since at() throws for a name it does not
  // find.
  const std::map<std::string, StoreError::Kind> bad_search_kind = {
      {"list_logs", StoreError::Kind::kSqlite},    {"call_groups", StoreError::Kind::kSqlite},
      {"list_mails", StoreError::Kind::kSearch},   {"calls_summary", StoreError::Kind::kSearch},
      {"services_map", StoreError::Kind::kSearch},
  };
  for (const NamedRead& read : search_reads()) {
    SCOPED_TRACE(read.name);
    // With both inputs bad, the kind of the error reveals which step the read reached first.
    Outcome bad = read.read(reader, "nokey:1");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, bad_search_kind.at(read.name)) << bad.error().text();
    if (bad.error().kind == StoreError::Kind::kSearch) {
      // rfind from position 0 tests for a prefix, so whatever follows the first sentence of the
      // message may change freely.
      EXPECT_EQ(bad.error().message.rfind("Unknown filter 'nokey'.", 0), 0u) << bad.error().message;
    }
    // An empty search compiles, so the reads that compile first now get as far as the store and
    // must report it.
    Outcome good = read.read(reader, "");
    ASSERT_FALSE(good);
    EXPECT_EQ(good.error().kind, StoreError::Kind::kSqlite) << good.error().text();
  }
  for (const NamedRead& read : plain_reads()) {
    SCOPED_TRACE(read.name);
    Outcome outcome = read.read(reader, "");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, StoreError::Kind::kSqlite) << outcome.error().text();
  }
}

TEST(HostileReads, FileWithoutTheSchemaIsASqliteErrorAndStaysEmpty) {
  testing::TempDir dir;
  const StoreReader reader(dir.path() / "empty.sqlite3");
  // A copy, because the vector behind search_reads is shared by all tests and must not grow.
  std::vector<NamedRead> reads = search_reads();
  reads.insert(reads.end(), plain_reads().begin(), plain_reads().end());
  for (const NamedRead& read : reads) {
    SCOPED_TRACE(read.name);
    Outcome outcome = read.read(reader, "");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, StoreError::Kind::kSqlite) << outcome.error().text();
    // This message comes from a statement, not from opening the file, so it shows that each read
    // got past the open, unlike in the directory test.
    EXPECT_NE(outcome.error().message.find("no such table"), std::string::npos) << outcome.error().text();
  }
  sqlite::Connection connection = testing::connect(reader.path());
  // sqlite_master lists every table and index, so 0 means that no read, clear_store included,
  // created a schema on its way to failing.
  EXPECT_EQ(testing::scalar(connection, "SELECT count(*) FROM sqlite_master"), 0);
}

TEST(HostileReads, SearchTextsNoPersonTypes) {
  std::string words;
  for (int i = 0; i < 10000; ++i) words += "abcdefghi ";  // 100 KB of words
  std::string filters;
  for (int i = 0; i < 1000; ++i) filters += "since:1d ";  // 9 KB of filters every page knows
  std::string values = "service:";
  // Builds "service:a,a,a" and so on, with 2000 values in one filter.
  for (int i = 0; i < 2000; ++i) values += i == 0 ? "a" : ",a";  // 4 KB of alternatives
  // The texts cover great length, wildcards, SQL quoting, malformed UTF-8, control bytes,
  // full-text operators and times out of range: 99999999999999999999 does not fit in 64 bits. The
  // text with NUL bytes passes its length, 13, because a string built from the bare literal would
  // end at the first NUL and hold only "a".
  const std::vector<std::string> texts = {
      std::string(100000, 'x'),
      words,
      filters,
      values,
      "service:" + std::string(100000, '*'),
      "service:" + std::string(9000, '%'),
      "'; DROP TABLE traces; --",
      "service:'; DROP TABLE traces; -- \"') OR 1=1 --\"",
      "\xff\xfe \xc3\x28 \"\xe2\x82\" \xed\xa0\x80",
      std::string("a\0b \0 \x01\x1b[31m\x7f", 13),
      "AND OR NOT ( ) * ^ NEAR(a b) col : x - + \" \" {a b} a:",
      "since:99999999999999999999d until:0000-01-01T00:00:00Z",
      "\\ \\\\ % _ * ** \\%",
  };
  testing::WrittenStore store;
  testing::write_read_corpus(store);
  // The order matters: the second round drops logs_fts and nothing restores it, so the round with
  // the table must come first.
  for (bool full_text : {true, false}) {
    if (!full_text) {
      sqlite::Connection connection = testing::connect(store.file());
      ASSERT_TRUE(connection.execute("DROP TABLE logs_fts", "drop logs_fts"));
    }
    for (const NamedRead& read : search_reads()) {
      for (const std::string& text : texts) {
        SCOPED_TRACE(std::string(read.name) + (full_text ? "" : " without logs_fts") + ": " + text.substr(0, 40));
        Outcome outcome = read.read(store.reader(), text);
        if (outcome) {
          EXPECT_EQ(*outcome, 0u);  // nothing of the corpus matches any of them
        } else {
          // A text may be refused, but only as a search error; the SQLite kind would mean that it
          // got through compilation and failed in the database.
          EXPECT_EQ(outcome.error().kind, StoreError::Kind::kSearch) << outcome.error().text();
        }
      }
    }
  }
  // The empty search sets no filter and 50 is above the 7 expected rows, so the page holds every
  // log. It is read after logs_fts is gone, which also shows that the plain list works without
  // that table.
  auto page = list_logs(store.reader(), "", 50, std::nullopt);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->rows.size(), 7u);  // nothing was lost
}

}  // namespace
}  // namespace qb::store
