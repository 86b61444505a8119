#include "cli/store_wait.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace qb::cli {
namespace {

using namespace std::chrono_literals;

// A store that opens after the given outcomes, on a clock that moves only when start-up sleeps or
// a try takes its time (a busy try waits out its busy time-out).
class FakeStart {
 public:
  struct Try {
    int code;  // SQLITE_OK: the store opens
    StoreWait::Clock::duration takes;
  };
  explicit FakeStart(std::vector<Try> tries) : tries_(std::move(tries)) {}

  std::expected<store::Store, store::StoreError> open() {
    const Try t = tries_.at(std::min(calls_, tries_.size() - 1));
    ++calls_;
    now_ += t.takes;
    if (t.code == SQLITE_OK) {
      auto connection = store::sqlite::Connection::open(":memory:", SQLITE_OPEN_READWRITE);
      return store::Store(std::move(*connection), false);
    }
    return std::unexpected(store::StoreError::sqlite(t.code, "set journal_mode WAL", sqlite3_errstr(t.code)));
  }

  StoreWait wait() {
    StoreWait w;
    w.now = [this] { return now_; };
    w.sleep = [this](StoreWait::Clock::duration d) { now_ += d; };
    return w;
  }

  std::size_t calls() const { return calls_; }
  StoreWait::Clock::duration elapsed() const { return now_ - StoreWait::Clock::time_point(); }

 private:
  std::vector<Try> tries_;
  std::size_t calls_ = 0;
  StoreWait::Clock::time_point now_{};
};

TEST(StoreWait, WaitsForABusyStoreUpToTheBudgetAndSaysSoOnce) {
  struct Case {
    const char* name;
    std::vector<FakeStart::Try> tries;  // the last one repeats
    int want_code;                      // SQLITE_OK: opened
    std::size_t want_calls;
    std::size_t want_lines;
  };
  const Case cases[] = {
      {"free at once: no word", {{SQLITE_OK, 0s}}, SQLITE_OK, 1, 0},
      {"busy, then free", {{SQLITE_BUSY, 5s}, {SQLITE_BUSY, 5s}, {SQLITE_OK, 1s}}, SQLITE_OK, 3, 1},
      {"locked and busy while recovering count as busy",
       {{SQLITE_LOCKED, 0s}, {SQLITE_BUSY_RECOVERY, 0s}, {SQLITE_OK, 0s}}, SQLITE_OK, 3, 1},
      // Tries of 5 s and pauses of 200 ms: the twelfth try starts at 57.2 s, still within the
      // minute; it ends at 62.2 s and start-up gives up with its error.
      {"busy for longer than the budget", {{SQLITE_BUSY, 5s}}, SQLITE_BUSY, 12, 1},
      {"another error ends at once", {{SQLITE_READONLY, 0s}}, SQLITE_READONLY, 1, 0},
      {"another error after a wait", {{SQLITE_BUSY, 1s}, {SQLITE_CANTOPEN, 0s}}, SQLITE_CANTOPEN, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStart start(c.tries);
    std::vector<std::string> lines;
    const ErrorLog log([&](std::string_view line) { lines.emplace_back(line); });
    auto opened = open_store_when_free([&] { return start.open(); }, log, start.wait());
    if (c.want_code == SQLITE_OK) {
      EXPECT_TRUE(opened.has_value()) << opened.error().text();
    } else {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().code, c.want_code);
      EXPECT_EQ(opened.error().step, "set journal_mode WAL");  // the open's own error, as it was
    }
    EXPECT_EQ(start.calls(), c.want_calls);
    ASSERT_EQ(lines.size(), c.want_lines);
    if (!lines.empty()) {
      EXPECT_EQ(lines.front(), "quillbrook-agent: waiting for the store (another process holds it)");
    }
  }
}

TEST(StoreWait, GivesUpOnlyOnceTheWholeBudgetHasPassed) {
  FakeStart start({{SQLITE_BUSY, 0s}});
  const ErrorLog quiet([](std::string_view) {});
  auto opened = open_store_when_free([&] { return start.open(); }, quiet, start.wait());
  ASSERT_FALSE(opened.has_value());
  EXPECT_GE(start.elapsed(), 60s);
  EXPECT_LT(start.elapsed(), 60s + 200ms + 1ms);
}

}  // namespace
}  // namespace qb::cli
