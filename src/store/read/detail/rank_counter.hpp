#pragma once
// The value at one rank of a walk's integers (the 95th percentile of a million call durations),
// exact, in bounded memory.
//
// Sorting every value costs eight bytes a value, tens of megabytes on a large store. Yet the values
// repeat: call durations are whole microseconds, and a system's million calls hold a few thousand
// distinct ones. So the counter keeps a count per distinct value, which tells any rank exactly. Only
// when a walk holds more distinct values than kMostCountedValues does it count them coarser, per run
// of 2, 4, 8... values (the low bits dropped), and then it can name only the run that holds the rank:
// the caller walks again, counting only the values of that run. A run it names is at most 2^-15 of
// the window it counted (it coarsens only until half its counts are free), so five walks at most tell
// any 64-bit value, and one does as long as the values repeat as durations do.
//
//   walk 1:  [min, max]            the rank falls in a run of 2^s values: [a, a + 2^s - 1], rank r'
//   walk 2:  [a, a + 2^s - 1], r'  ...until the run is one value wide

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

namespace qb::store::detail {

// At most this many counts, 16 bytes each in a table at most half full: 2 MiB.
inline constexpr std::size_t kMostCountedValues = std::size_t{1} << 16;

// For the tests: counters made from now on hold at most `values` counts (at least 4), so that a
// small store takes the walks a large one would. Any thread.
void set_most_counted_values(std::size_t values);

// The values a RankCounter counts, both ends included; others are passed over.
struct RankWindow {
  std::int64_t low = std::numeric_limits<std::int64_t>::min();
  std::int64_t high = std::numeric_limits<std::int64_t>::max();
};
// What a count tells of one rank when it cannot tell the value: the narrower window holding it, and
// the rank among the values there.
struct RankNarrower {
  RankWindow window;
  std::uint64_t rank = 0;
};

class RankCounter {
 public:
  explicit RankCounter(RankWindow window);

  void add(std::int64_t value);
  // How many values of the window were added.
  [[nodiscard]] std::uint64_t count() const { return count_; }
  // The value at 0-based `rank` of the window's values in ascending order (rank < count()).
  [[nodiscard]] std::variant<std::int64_t, RankNarrower> at(std::uint64_t rank) const;

 private:
  struct Slot {
    std::uint64_t bucket = 0;  // (value - low) >> shift_, plus one; 0 marks an empty slot
    std::uint64_t n = 0;
  };
  void insert(std::uint64_t bucket, std::uint64_t n);
  void coarsen();

  RankWindow window_;
  std::size_t most_;
  unsigned shift_ = 0;
  std::uint64_t count_ = 0;
  std::size_t used_ = 0;
  std::vector<Slot> slots_;  // open addressing, linear probing; a power of two long
};

}  // namespace qb::store::detail
