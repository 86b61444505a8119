#pragma once
// For the store's tests: every read that walks an index cuts its walk into ranges of a few entries,
// and every read that would try one statement first walks at once, so that a small store exercises
// what only a large one would; the pacing is put back after.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "store/read/detail/key_ranges.hpp"

namespace qb::store::testing {

class ScopedRangePacing {
 public:
  // Ranges of exactly `entries` index entries (entries of one key value kept together).
  explicit ScopedRangePacing(std::int64_t entries) : before_(detail::range_pacing()) {
    detail::RangePacing pacing;
    pacing.first_entries = entries;
    pacing.least_entries = entries;
    pacing.most_entries = entries;
    pacing.whole_budget = std::chrono::microseconds(0);
    detail::set_range_pacing(pacing);
  }
  ScopedRangePacing(const ScopedRangePacing&) = delete;
  ScopedRangePacing& operator=(const ScopedRangePacing&) = delete;
  ~ScopedRangePacing() { detail::set_range_pacing(before_); }

 private:
  detail::RangePacing before_;
};

// Reads that may answer in one statement always do, however long it takes (and walks keep their
// usual ranges): the answer as SQLite gives it in one statement, for the tests to hold ranges to.
class ScopedWholeStatements {
 public:
  ScopedWholeStatements() : before_(detail::range_pacing()) {
    detail::RangePacing pacing = before_;
    pacing.whole_budget = std::chrono::hours(1);
    detail::set_range_pacing(pacing);
  }
  ScopedWholeStatements(const ScopedWholeStatements&) = delete;
  ScopedWholeStatements& operator=(const ScopedWholeStatements&) = delete;
  ~ScopedWholeStatements() { detail::set_range_pacing(before_); }

 private:
  detail::RangePacing before_;
};

// The range sizes an equivalence test reads with: ranges of one, two and three entries cut every
// walk everywhere (between any two keys, and across every boundary a read keeps state over), and
// one range takes a whole walk.
inline constexpr std::int64_t kSmallRangeSizes[] = {1, 2, 3};
inline constexpr std::int64_t kOneRange = std::int64_t{1} << 30;

// Runs `read` with one range and returns its answer, after running it with each of the small range
// sizes and checking that each gave the same text (`text` of an answer), a test failure otherwise.
template <class Read, class Text>
auto read_with_every_range_size(const Read& read, const Text& text) {
  auto whole = [&read] {
    ScopedRangePacing pacing(kOneRange);
    return read();
  }();
  const std::string want = text(whole);
  for (const std::int64_t entries : kSmallRangeSizes) {
    ScopedRangePacing pacing(entries);
    EXPECT_EQ(text(read()), want) << "ranges of " << entries << " entries against one range";
  }
  return whole;
}

}  // namespace qb::store::testing
