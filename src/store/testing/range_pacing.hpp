#pragma once
// For the store's tests: every read that walks an index cuts its walk into ranges of a few entries,
// so that a small store exercises what only a large one would, and the pacing is put back after.

#include <cstdint>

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
    detail::set_range_pacing(pacing);
  }
  ScopedRangePacing(const ScopedRangePacing&) = delete;
  ScopedRangePacing& operator=(const ScopedRangePacing&) = delete;
  ~ScopedRangePacing() { detail::set_range_pacing(before_); }

 private:
  detail::RangePacing before_;
};

}  // namespace qb::store::testing
