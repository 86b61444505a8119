#include "store/read/detail/rank_counter.hpp"

#include <algorithm>
#include <atomic>

namespace qb::store::detail {
namespace {

std::atomic<std::size_t> most_counted{kMostCountedValues};

// Offsets from the window's low end: unsigned, so that the whole signed range fits.
std::uint64_t offset_of(std::int64_t value, std::int64_t low) {
  return static_cast<std::uint64_t>(value) - static_cast<std::uint64_t>(low);
}
std::int64_t value_at(std::uint64_t offset, std::int64_t low) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(low) + offset);
}

}  // namespace

void set_most_counted_values(std::size_t values) { most_counted = std::max<std::size_t>(values, 4); }

RankCounter::RankCounter(RankWindow window) : window_(window), most_(most_counted.load()), slots_(16) {}

void RankCounter::add(std::int64_t value) {
  if (value < window_.low || value > window_.high) return;
  ++count_;
  const std::uint64_t offset = offset_of(value, window_.low);
  insert(offset >> shift_, 1);
}

void RankCounter::insert(std::uint64_t bucket, std::uint64_t n) {
  for (;;) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = static_cast<std::size_t>((bucket * 0x9E3779B97F4A7C15ULL) >> 32) & mask;
    while (slots_[at].n != 0 && slots_[at].bucket != bucket) at = (at + 1) & mask;
    if (slots_[at].n != 0) {
      slots_[at].n += n;
      return;
    }
    if (used_ == most_) {
      // Full: count per longer runs, and find this value's run again.
      const unsigned before = shift_;
      coarsen();
      bucket >>= shift_ - before;
      continue;
    }
    if ((used_ + 1) * 2 > slots_.size()) {
      std::vector<Slot> old(slots_.size() * 2);
      old.swap(slots_);
      used_ = 0;
      for (const Slot& slot : old) {
        if (slot.n != 0) insert(slot.bucket, slot.n);
      }
      continue;
    }
    slots_[at] = {bucket, n};
    ++used_;
    return;
  }
}

void RankCounter::coarsen() {
  // Halves the counts' number at least: each step merges runs in pairs, and at a shift of 63 a
  // window holds two runs at most.
  while (used_ > most_ / 2 && shift_ < 63) {
    ++shift_;
    std::vector<Slot> old(slots_.size());
    old.swap(slots_);
    used_ = 0;
    for (const Slot& slot : old) {
      if (slot.n != 0) insert(slot.bucket >> 1, slot.n);
    }
  }
}

std::variant<std::int64_t, RankNarrower> RankCounter::at(std::uint64_t rank) const {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> counts;  // bucket, n
  counts.reserve(used_);
  for (const Slot& slot : slots_) {
    if (slot.n != 0) counts.emplace_back(slot.bucket, slot.n);
  }
  std::sort(counts.begin(), counts.end());
  std::uint64_t before = 0;
  for (const auto& [bucket, n] : counts) {
    if (rank >= before + n) {
      before += n;
      continue;
    }
    const std::uint64_t first = bucket << shift_;
    if (shift_ == 0) return value_at(first, window_.low);
    const std::uint64_t last = std::min(first | ((std::uint64_t{1} << shift_) - 1),
                                        offset_of(window_.high, window_.low));
    return RankNarrower{{value_at(first, window_.low), value_at(last, window_.low)}, rank - before};
  }
  // A rank past the values: the caller's mistake; the largest is the nearest answer.
  return counts.empty() ? window_.low : value_at(counts.back().first << shift_, window_.low);
}

}  // namespace qb::store::detail
