/*
 * Pins the idle check's period on both sides of its bounds.
 */
#include "cli/run_agent.hpp"

#include <gtest/gtest.h>

namespace qb::cli {
namespace {

TEST(IdleCheckPeriod, IsAQuarterOfTheLimitBetweenOneAnd30Seconds) {
  struct Case {
    std::int64_t idle_exit;
    std::int64_t period;
  };
  // 1 / 4 is 0, lifted to 1; 119 / 4 rounds down to 29.
  const Case cases[] = {{1, 1}, {7, 1}, {8, 2}, {100, 25}, {119, 29}, {120, 30}, {9223372036854775807, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.idle_exit);
    EXPECT_EQ(idle_check_period(c.idle_exit), c.period);
  }
}

}  // namespace
}  // namespace qb::cli
