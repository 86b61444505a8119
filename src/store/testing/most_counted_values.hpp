#pragma once
// For the store's tests: the percentile of the calls summary counts at most a few distinct values at
// a time, so that a small store takes the narrowing walks only a store of millions of calls would,
// and the limit is put back after.

#include <cstddef>

#include "store/read/detail/rank_counter.hpp"

namespace qb::store::testing {

class ScopedMostCountedValues {
 public:
  explicit ScopedMostCountedValues(std::size_t values) { detail::set_most_counted_values(values); }
  ScopedMostCountedValues(const ScopedMostCountedValues&) = delete;
  ScopedMostCountedValues& operator=(const ScopedMostCountedValues&) = delete;
  ~ScopedMostCountedValues() { detail::set_most_counted_values(detail::kMostCountedValues); }
};

}  // namespace qb::store::testing
