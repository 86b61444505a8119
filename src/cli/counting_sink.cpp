#include "cli/counting_sink.hpp"

namespace qb::cli {

void CountingSink::push(protocol::Batch batch) {
  (void)batch;  // freed here: nothing downstream takes it yet
  batches_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace qb::cli
