/*
 * Passes fixed times to the overloads that take a time point, so that the expected idle seconds
 * are exact; only the end of the second test reads the real clock.
 */
#include "protocol/activity_tracker.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace qb::protocol {
namespace {

using Clock = ActivityTracker::Clock;
using std::chrono::seconds;

Clock::time_point at(std::int64_t s) { return Clock::time_point(seconds(s)); }

TEST(ActivityTracker, CountsIdleSecondsOnlyWithoutConnections) {
  ActivityTracker tracker;
  EXPECT_EQ(tracker.last_activity(), 0u);
  EXPECT_EQ(tracker.open_connections(), 0u);

  tracker.touch(at(1000));
  EXPECT_EQ(tracker.idle_seconds(at(1000)), 0);
  EXPECT_EQ(tracker.idle_seconds(at(1042)), 42);

  // Copies share the counters: a connection opened through one is seen by the other.
  ActivityTracker copy = tracker;
  copy.connection_opened(at(1100));
  EXPECT_EQ(tracker.open_connections(), 1u);
  EXPECT_EQ(tracker.last_activity(), 1100u);
  EXPECT_EQ(tracker.idle_seconds(at(999999)), 0) << "an open connection keeps the agent busy";

  copy.connection_closed(at(1200));
  EXPECT_EQ(tracker.open_connections(), 0u);
  EXPECT_EQ(tracker.idle_seconds(at(1200)), 0) << "the close touches";
  EXPECT_EQ(tracker.idle_seconds(at(1201)), 1);

  // The clock went back after a touch.
  EXPECT_EQ(tracker.idle_seconds(at(1190)), -10);
}

TEST(ActivityTracker, ReadsTheClockInWholeSecondsFromTheEpoch) {
  // The fraction is cut, not rounded: 1999 ms gives 1.
  EXPECT_EQ(ActivityTracker::epoch_seconds(Clock::time_point(std::chrono::milliseconds(1999))), 1u);
  EXPECT_EQ(ActivityTracker::epoch_seconds(at(-5)), 0u);

  ActivityTracker tracker;
  tracker.touch(at(1000));
  // touch() stores without comparing, so the earlier time replaces 1000.
  tracker.touch(at(-30));
  EXPECT_EQ(tracker.last_activity(), 0u) << "a clock before 1970 stores 0";

  const auto before = ActivityTracker::epoch_seconds(Clock::now());
  tracker.touch();
  EXPECT_GE(tracker.last_activity(), before);
  // A new second may begin between the touch and this read, so 1 is accepted as well as 0.
  EXPECT_LE(tracker.idle_seconds(), 1);
}

}  // namespace
}  // namespace qb::protocol
