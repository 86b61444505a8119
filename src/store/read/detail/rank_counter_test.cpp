#include "store/read/detail/rank_counter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "store/testing/most_counted_values.hpp"

namespace qb::store::detail {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The value at `rank` as the summary finds it: a count of every value, then, while that names only
// a run of values, a count of the values of that run again, as a walk over the same calls would.
struct Found {
  std::int64_t value = 0;
  int walks = 0;
};
Found rank_by_walks(const std::vector<std::int64_t>& values, std::uint64_t rank) {
  RankCounter first(RankWindow{});
  for (const std::int64_t value : values) first.add(value);
  Found found{0, 1};
  auto at = first.at(rank);
  while (const auto* narrower = std::get_if<RankNarrower>(&at)) {
    RankCounter run(narrower->window);
    for (const std::int64_t value : values) run.add(value);
    EXPECT_LT(narrower->rank, run.count());
    at = run.at(narrower->rank);
    if (++found.walks > 70) {
      ADD_FAILURE() << "no end to the narrowing";
      return found;
    }
  }
  found.value = std::get<std::int64_t>(at);
  return found;
}

std::vector<std::int64_t> random_values(std::size_t n, std::int64_t low, std::int64_t high, unsigned seed) {
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<std::int64_t> pick(low, high);
  std::vector<std::int64_t> values(n);
  for (std::int64_t& value : values) value = pick(random);
  return values;
}

// Every rank of each set of values is the value nth_element puts there, whatever the number of
// counts the counter may hold; while the distinct values fit, one walk finds it.
TEST(RankCounter, FindsTheValueAtEveryRankExactly) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> values;
  };
  std::vector<std::int64_t> descending(300);
  for (std::size_t i = 0; i < descending.size(); ++i) descending[i] = 5000 - static_cast<std::int64_t>(i) * 7;
  const Case cases[] = {
      {"one value", {42}},
      {"all equal", std::vector<std::int64_t>(50, 1000)},
      {"microsecond durations", random_values(400, 0, 2'000'000, 1)},
      {"few distinct, many times", random_values(500, 100, 110, 2)},
      {"the ends of 64 bits", {kMin, kMax, 0, -1, 1, kMax, kMin, kMax - 1, kMin + 1}},
      {"across the whole range", random_values(200, kMin, kMax, 3)},
      {"descending", descending},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int64_t> sorted = c.values;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t distinct = std::set<std::int64_t>(sorted.begin(), sorted.end()).size();
    for (const std::size_t most : {std::size_t{4}, std::size_t{5}, std::size_t{64}, kMostCountedValues}) {
      SCOPED_TRACE(most);
      testing::ScopedMostCountedValues limit(most);
      for (std::uint64_t rank = 0; rank < sorted.size(); ++rank) {
        const Found found = rank_by_walks(c.values, rank);
        ASSERT_EQ(found.value, sorted[rank]) << "rank " << rank;
        if (distinct <= most) {
          EXPECT_EQ(found.walks, 1) << "rank " << rank;
        }
      }
    }
  }
}

// A window counts only its own values.
TEST(RankCounter, CountsOnlyItsWindow) {
  RankCounter counter(RankWindow{10, 20});
  for (const std::int64_t value : std::vector<std::int64_t>{9, 10, 15, 20, 21, kMin, kMax}) counter.add(value);
  EXPECT_EQ(counter.count(), 3u);
  EXPECT_EQ(std::get<std::int64_t>(counter.at(0)), 10);
  EXPECT_EQ(std::get<std::int64_t>(counter.at(2)), 20);
}

}  // namespace
}  // namespace qb::store::detail
