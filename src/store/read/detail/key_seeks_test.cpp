#include "store/read/detail/key_seeks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "store/testing/range_pacing.hpp"
#include "store/testing/varied_store.hpp"

namespace qb::store::detail {
namespace {

std::vector<std::string> every_key(sqlite::Connection& connection) {
  return testing::column(connection, "SELECT DISTINCT key FROM calls ORDER BY key");
}

// The facts as one comparable text per key: its latest call's rowid and its origins with their
// first rowids and, where the key has several (the choice depends on them), their counts.
std::string facts_text(const KeyFacts& facts) {
  std::vector<std::string> origins;
  for (const auto& [origin, seen] : facts.origins) {
    origins.push_back(facts.origins.size() > 1 ? fmt::format("{}={}@{}", origin, seen.n, seen.first)
                                               : fmt::format("{}@{}", origin, seen.first));
  }
  std::sort(origins.begin(), origins.end());
  return fmt::format("latest {} origins {}", facts.latest ? std::to_string(*facts.latest) : "none",
                     fmt::join(origins, ", "));
}

// What the seeks settle is what the walk of every call of the keys finds, on a store whose keys
// share starts and origins' counts, in ranges of any size; and a key whose facts the seeks cannot
// take cheaply or exactly is left to the walk rather than settled otherwise.
TEST(KeySeeks, SettleWhatTheWalkFindsAndLeaveTheRest) {
  testing::WrittenStore store;
  testing::write_varied_store(store, 200);
  sqlite::Connection connection = testing::connect(store.file());
  const std::vector<std::string> keys = every_key(connection);
  ASSERT_GT(keys.size(), 5u);

  struct Case {
    const char* name;
    const char* change;            // run on the store before the reads
    std::vector<std::string> left;  // the keys the seeks must leave to the walk; "*" for all
  };
  const std::string many = keys.front();
  std::string many_origins = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 65) "
                             "INSERT INTO calls (trace_id, span_id, key, system, family, target, op, template, name, "
                             "error, start, duration, origin) SELECT 'v00001', 'm' || i, '" +
                             many + "', 'sql', 'sql', 'default', 'SELECT', 't', 'n', 0, 1, 1, 'origin ' || i FROM n";
  const std::string tied = keys.back();
  std::string many_ties = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                          "INSERT INTO calls (trace_id, span_id, key, system, family, target, op, template, name, "
                          "error, start, duration, origin) SELECT 'v00002', 't' || i, '" +
                          tied + "', 'sql', 'sql', 'default', 'SELECT', 't', 'n', 0, 4102444800000000, 1, NULL FROM n";
  const Case cases[] = {
      {"as written", "SELECT 1", {}},
      {"a key of more origins than the seeks take", many_origins.c_str(), {many}},
      {"a key with more calls at its latest start than the seeks order", many_ties.c_str(), {many, tied}},
      {"a start that is text, above every number", "UPDATE calls SET start = 'late' WHERE rowid = 1", {"*"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(connection.execute(c.change, "change the store"));
    const std::vector<std::string> left = c.left.size() == 1 && c.left.front() == "*" ? keys : c.left;
    for (const std::int64_t entries : {std::int64_t{0}, std::int64_t{1}, std::int64_t{3}}) {
      SCOPED_TRACE(fmt::format("ranges of {}", entries));
      std::optional<testing::ScopedRangePacing> pacing;
      if (entries > 0) pacing.emplace(entries);
      auto reader = testing::connect(store.file());
      auto seeked = seek_key_facts(reader, keys);
      ASSERT_TRUE(seeked) << seeked.error().text();
      std::vector<std::string> seeked_left = seeked->left;
      std::sort(seeked_left.begin(), seeked_left.end());
      std::vector<std::string> want_left = left;
      std::sort(want_left.begin(), want_left.end());
      EXPECT_EQ(seeked_left, want_left);
      if (left.size() == keys.size()) continue;  // the walk itself steps aside on such a store

      auto walked = tally_key_facts(reader, keys);
      ASSERT_TRUE(walked) << walked.error().text();
      ASSERT_TRUE(*walked);
      for (const std::string& key : keys) {
        if (std::find(left.begin(), left.end(), key) != left.end()) {
          EXPECT_FALSE(seeked->facts.contains(key)) << key;
          continue;
        }
        ASSERT_TRUE(seeked->facts.contains(key)) << key;
        EXPECT_EQ(facts_text(seeked->facts.at(key)), facts_text((*walked)->at(key))) << key;
      }
    }
  }
}

}  // namespace
}  // namespace qb::store::detail
