#pragma once
// The trace sink of an agent that has no writer thread yet: it takes every batch, counts it and
// lets it go. The writer queue's sink replaces it; until then received traces are not stored.

#include <atomic>
#include <cstdint>

#include "protocol/batch.hpp"

namespace qb::cli {

class CountingSink final : public protocol::TraceSink {
 public:
  // Never blocks; any thread.
  void push(protocol::Batch batch) override;
  [[nodiscard]] std::uint64_t batches() const { return batches_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> batches_{0};
};

}  // namespace qb::cli
