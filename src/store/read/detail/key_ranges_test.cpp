#include "store/read/detail/key_ranges.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "store/read/query_rows.hpp"
#include "store/read/store_reader.hpp"
#include "store/testing/range_pacing.hpp"
#include "store/testing/store_test_support.hpp"
#include "store/write/batch_writer.hpp"
#include "store/write/store_file.hpp"
#include "store/writer_behind.hpp"

namespace qb::store::detail {
namespace {

// Rows of two groups, keyed by a text and an integer that repeat (several rows share a key), with
// texts that sort by their bytes: a NUL inside, bytes that are no UTF-8, an empty text.
class KeyRangesTest : public ::testing::Test {
 protected:
  KeyRangesTest() : connection_(*open_reader(dir_.path() / "store.sqlite3")) {
    (void)connection_.execute("CREATE TABLE t (g TEXT NOT NULL, a TEXT NOT NULL, b INTEGER NOT NULL, v INTEGER)",
                              "create");
    (void)connection_.execute("CREATE INDEX t_walk ON t (g, a, b)", "create");
    int v = 0;
    for (const char* group : {"one", "two"}) {
      for (const std::string& a : {std::string(""), std::string("a"), std::string("a\0b", 3), std::string("\xff\xfe"),
                                  std::string("z")}) {
        for (const int b : {3, 1, 2, 2}) {
          auto insert = prepare_bound(connection_, "INSERT INTO t VALUES (?, ?, ?, ?)",
                                      {std::string(group), a, std::int64_t{b}, std::int64_t{v++}}, "insert");
          EXPECT_TRUE(insert && insert->run());
        }
      }
    }
  }

  // The walk's ORDER BY: its key, each column descending in a descending walk; rowid decides
  // between rows of one key.
  static std::string order_of(const IndexWalk& walk) {
    std::string order;
    for (const std::string& column : walk.key) order += column + (walk.descending ? " DESC, " : ", ");
    return order + "rowid";
  }

  // The v of every row the walk's ranges give, in their order, and the number of ranges; the walk
  // stops after `most_ranges`.
  std::pair<std::vector<std::int64_t>, int> walk(const IndexWalk& walk, int most_ranges = 1 << 30) {
    std::vector<std::int64_t> seen;
    int ranges = 0;
    auto done = for_each_range_while(connection_, walk, [&](const KeyRange& range) -> std::expected<bool, StoreError> {
      ++ranges;
      std::vector<SqlValue> params = walk.params;
      params.insert(params.end(), range.params.begin(), range.params.end());
      auto rows = query_rows(connection_,
                             fmt::format("SELECT v FROM {} WHERE ({}) AND {} ORDER BY {}", walk.from, walk.where,
                                         range.condition, order_of(walk)),
                             params);
      if (!rows) return std::unexpected(std::move(rows.error()));
      for (const RowObject& row : *rows) seen.push_back(*row.find("v")->as_int64());
      return ranges < most_ranges;
    });
    EXPECT_TRUE(done) << done.error().text();
    return {seen, ranges};
  }

  // The v of every row of the one statement that the walk cuts up.
  std::vector<std::int64_t> whole(const IndexWalk& walk) {
    auto rows = query_rows(connection_,
                           fmt::format("SELECT v FROM {} WHERE ({}) ORDER BY {}", walk.from, walk.where, order_of(walk)),
                           walk.params);
    EXPECT_TRUE(rows) << rows.error().text();
    std::vector<std::int64_t> seen;
    for (const RowObject& row : *rows) seen.push_back(*row.find("v")->as_int64());
    return seen;
  }

  testing::TempDir dir_;
  sqlite::Connection connection_;
};

// Whatever the ranges' size, their rows one after the other are the rows of the one statement in
// its order, and rows that share a key value fall into one range; in either direction.
TEST_F(KeyRangesTest, RangesGiveTheRowsOfTheWholeStatementInItsOrder) {
  const IndexWalk walks[] = {
      {"t INDEXED BY t_walk", "g = ?", {std::string("two")}, {"a", "b"}},
      {"t INDEXED BY t_walk", "g = ?", {std::string("one")}, {"a"}},
      {"t INDEXED BY t_walk", "1", {}, {"g", "a", "b"}},
      {"t INDEXED BY t_walk", "g = ? AND a >= ?", {std::string("one"), std::string("a")}, {"a", "b"}},
      {"t INDEXED BY t_walk", "g = ?", {std::string("none")}, {"a", "b"}},
      {"t INDEXED BY t_walk", "g = ?", {std::string("two")}, {"a", "b"}, true},
      {"t INDEXED BY t_walk", "g = ?", {std::string("one")}, {"a"}, true},
      {"t INDEXED BY t_walk", "1", {}, {"g", "a", "b"}, true},
      {"t INDEXED BY t_walk", "g = ? AND a < ?", {std::string("one"), std::string("z")}, {"a", "b"}, true},
  };
  for (const IndexWalk& each : walks) {
    const std::vector<std::int64_t> expected = whole(each);
    for (const std::int64_t entries : {1, 2, 3, 7, 1000}) {
      SCOPED_TRACE(fmt::format("{} {}{} by {} entries", each.where, fmt::join(each.key, ","),
                               each.descending ? " descending" : "", entries));
      testing::ScopedRangePacing pacing(entries);
      const auto [seen, ranges] = walk(each);
      EXPECT_EQ(seen, expected);
      // Ranges of one entry's key each, and one more that finds the end.
      if (entries == 1 && each.key.size() == 1) {
        EXPECT_EQ(ranges, 6);
      }
      if (entries == 1000) {
        EXPECT_EQ(ranges, 1);
      }
    }
  }
}

// While the writer says it is behind, a walk pauses between its ranges but goes on to its end, with
// the rows it gives otherwise.
TEST_F(KeyRangesTest, AWalkGoesOnWhileTheWriterIsBehind) {
  const IndexWalk ascending{"t INDEXED BY t_walk", "1", {}, {"g", "a", "b"}};
  const std::vector<std::int64_t> expected = whole(ascending);
  testing::ScopedRangePacing pacing(3);
  set_writer_lag(WriterLag::kBehind);
  const auto [seen, ranges] = walk(ascending);
  set_writer_lag(WriterLag::kNone);
  EXPECT_EQ(seen, expected);
  EXPECT_GT(ranges, 5);
}

// While the writer is behind, the walks of several threads take turns: no two of their ranges run at
// once, and a walk nested in a range (the same thread) goes on within that range's turn.
TEST_F(KeyRangesTest, WhileTheWriterIsBehindWalksOfSeveralThreadsTakeTurns) {
  const IndexWalk ascending{"t INDEXED BY t_walk", "1", {}, {"g", "a", "b"}};
  const std::size_t rows = whole(ascending).size();
  testing::ScopedRangePacing pacing(3);
  std::atomic<int> in_range{0};
  std::atomic<int> most_at_once{0};
  std::atomic<int> nested_ranges{0};
  const auto read = [&](bool nest) -> std::size_t {
    auto connection = open_reader(dir_.path() / "store.sqlite3");
    EXPECT_TRUE(connection);
    if (!connection) return 0;
    std::size_t seen = 0;
    auto done = for_each_range(*connection, ascending, [&](const KeyRange& range) -> std::expected<void, StoreError> {
      const int now = in_range.fetch_add(1) + 1;
      for (int most = most_at_once.load(); now > most && !most_at_once.compare_exchange_weak(most, now);) {
      }
      auto counted = query_rows(*connection, fmt::format("SELECT count(*) AS n FROM t WHERE {}", range.condition),
                                range.params);
      if (counted) seen += static_cast<std::size_t>(*counted->front().find("n")->as_int64());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (nest) {
        auto inner = for_each_range(*connection, ascending, [&](const KeyRange&) -> std::expected<void, StoreError> {
          ++nested_ranges;
          return {};
        });
        EXPECT_TRUE(inner);
      }
      in_range.fetch_sub(1);
      return {};
    });
    EXPECT_TRUE(done);
    return seen;
  };
  set_writer_lag(WriterLag::kBehind);
  std::vector<std::size_t> seen(3);
  {
    std::vector<std::jthread> readers;
    for (std::size_t i = 0; i < seen.size(); ++i) readers.emplace_back([&, i] { seen[i] = read(i == 0); });
  }
  set_writer_lag(WriterLag::kNone);
  EXPECT_EQ(most_at_once.load(), 1);
  EXPECT_GT(nested_ranges.load(), 0);
  for (const std::size_t each : seen) EXPECT_EQ(each, rows);
}

// A read that has what it needs stops the walk: the rows of the ranges read so far are the first
// rows of the whole statement, and no range follows.
TEST_F(KeyRangesTest, AReadThatHasEnoughStopsTheWalk) {
  const IndexWalk descending{"t INDEXED BY t_walk", "g = ?", {std::string("one")}, {"a"}, true};
  const std::vector<std::int64_t> expected = whole(descending);
  testing::ScopedRangePacing pacing(1);
  for (const int most : {1, 2, 4}) {
    SCOPED_TRACE(most);
    const auto [seen, ranges] = walk(descending, most);
    EXPECT_EQ(ranges, most);
    ASSERT_EQ(seen.size(), 4u * most);  // four rows to each value of a
    EXPECT_TRUE(std::equal(seen.begin(), seen.end(), expected.begin()));
  }
}

TEST_F(KeyRangesTest, AFailingRangeEndsTheWalkWithItsError) {
  testing::ScopedRangePacing pacing(1);
  int ranges = 0;
  auto done = for_each_range(connection_, {"t INDEXED BY t_walk", "1", {}, {"g", "a", "b"}},
                             [&](const KeyRange&) -> std::expected<void, StoreError> {
                               if (++ranges == 3) return std::unexpected(StoreError::sqlite(SQLITE_IOERR, "read", "broken"));
                               return {};
                             });
  ASSERT_FALSE(done);
  EXPECT_EQ(ranges, 3);
  EXPECT_NE(done.error().text().find("broken"), std::string::npos);

  auto bad = for_each_range(connection_, {"no_such_table", "1", {}, {"a"}},
                            [&](const KeyRange&) -> std::expected<void, StoreError> { return {}; });
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("find key range"), std::string::npos);
}

// A reader that never stops, walking every trace again and again and taking its time over each row,
// while a writer stores 20 MB: each range's statement holds the log only for its own rows, so the
// writer's checkpoint finds a moment between two ranges and the log stays near its limit. Read as
// one statement, each walk would hold the log for seconds, past the checkpoint's waits.
TEST(KeyRangesLog, AReaderThatNeverStopsLeavesTheLogBounded) {
  using namespace std::chrono_literals;
  const testing::TempDir dir;
  const auto file = dir.path() / "traces.sqlite3";
  auto store = open_store(file);
  ASSERT_TRUE(store.has_value()) << store.error().text();
  store->set_max_traces(1'000'000);
  constexpr std::int64_t kLimit = 1 << 20;
  LogPacing log_pacing;
  log_pacing.limit_bytes = kLimit;
  log_pacing.first_wait = 250ms;
  log_pacing.first_pause = 20ms;
  store->log().set_pacing(log_pacing);
  const std::string pad(40'000, 'x');
  const auto batch = [&](int first, int count) {
    std::vector<protocol::ReceivedTrace> traces;
    for (int n = first; n < first + count; ++n) {
      traces.push_back(testing::received(testing::trace_doc(fmt::format("T{:05}", n), 1000 + n,
                                                            fmt::format(R"("attrs": {{"pad": "{}{}"}})", n, pad))));
    }
    return traces;
  };
  ASSERT_TRUE(write_batch(*store, batch(0, 200)).has_value());

  testing::ScopedRangePacing ranges(4);
  std::atomic<bool> stop{false};
  std::atomic<int> walks{0};
  std::thread reader([&] {
    auto connection = open_reader(file);
    ASSERT_TRUE(connection.has_value());
    const IndexWalk walk{"traces INDEXED BY traces_start", "1", {}, {"start"}};
    while (!stop) {
      auto done = for_each_range(*connection, walk, [&](const KeyRange& range) -> std::expected<void, StoreError> {
        auto rows = prepare_bound(*connection,
                                  fmt::format("SELECT id FROM traces INDEXED BY traces_start WHERE {} ORDER BY start",
                                              range.condition),
                                  range.params, "walk");
        if (!rows) return std::unexpected(std::move(rows.error()));
        for (;;) {
          auto more = rows->step();
          if (!more) return std::unexpected(std::move(more.error()));
          if (!*more) return {};
          std::this_thread::sleep_for(2ms);
        }
      });
      EXPECT_TRUE(done) << done.error().text();
      ++walks;
    }
  });

  std::int64_t largest = 0;
  for (int b = 0; b < 50; ++b) {
    ASSERT_TRUE(write_batch(*store, batch(200 + b * 10, 10)).has_value());
    std::error_code ec;
    largest = std::max<std::int64_t>(largest, static_cast<std::int64_t>(std::filesystem::file_size(
                                                  dir.path() / "traces.sqlite3-wal", ec)));
  }
  stop = true;
  reader.join();
  EXPECT_GE(walks, 1);
  EXPECT_LT(largest, 4 * kLimit) << "the log reached " << largest << " bytes";
}

}  // namespace
}  // namespace qb::store::detail
