#include "cli/quiet_trim.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/temp_dir.hpp"

namespace qb::cli {
namespace {

using namespace std::chrono_literals;
using Clock = QuietTrim::Clock;

// The bytes the connection's page cache holds.
int cache_bytes(store::Store& store) {
  int current = 0;
  int highest = 0;
  sqlite3_db_status(store.connection().get(), SQLITE_DBSTATUS_CACHE_USED, &current, &highest, 0);
  return current;
}

// Fills the writer connection's cache with pages, as a burst of batches does.
void warm_cache(store::Store& store) {
  ASSERT_TRUE(store.connection()
                  .execute("CREATE TABLE IF NOT EXISTS pad (t BLOB); INSERT INTO pad VALUES (zeroblob(2000000));",
                           "fill the cache")
                  .has_value());
}

TEST(QuietTrim, TrimsOncePerQuietTimeAfterActivity) {
  const base::TempDir dir;
  auto store = store::open_store(dir.path() / "traces.sqlite3");
  ASSERT_TRUE(store.has_value()) << store.error().text();
  protocol::ActivityTracker tracker;
  QuietTrim trim(tracker, 5s);
  const Clock::time_point t0 = Clock::now();

  EXPECT_FALSE(trim.run_if_quiet(*store, t0 + 1h)) << "no activity yet";

  tracker.touch(t0);
  warm_cache(*store);
  const int warm = cache_bytes(*store);
  ASSERT_GT(warm, 1'000'000);
  struct Step {
    const char* name;
    std::chrono::seconds at;  // after t0
    std::optional<std::chrono::seconds> touch;  // activity at this time first
    bool trims;
  };
  const Step steps[] = {
      {"busy a moment ago", 4s, std::nullopt, false},
      {"quiet for 5 s", 5s, std::nullopt, true},
      {"still quiet: once is enough", 60s, std::nullopt, false},
      {"new activity, not quiet yet", 62s, 61s, false},
      {"quiet again", 66s, std::nullopt, true},
      {"a clock that went back is no quiet time", 70s, 80s, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.touch) tracker.touch(t0 + *step.touch);
    EXPECT_EQ(trim.run_if_quiet(*store, t0 + step.at), step.trims);
  }
  // The writer's cache went with the first trim: the burst's pages are back with the system.
  warm_cache(*store);
  ASSERT_GT(cache_bytes(*store), 1'000'000);
  EXPECT_TRUE(trim.run_if_quiet(*store, t0 + 90s));
  EXPECT_LT(cache_bytes(*store), warm / 4);
}

}  // namespace
}  // namespace qb::cli
