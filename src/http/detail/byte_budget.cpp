#include "http/detail/byte_budget.hpp"

#include "base/heap_tuning.hpp"

namespace qb::http::detail {

bool ByteBudget::take(std::size_t n) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (n > limit_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  if (used + n > limit_ / 2) high_.store(true, std::memory_order_relaxed);
  return true;
}

void ByteBudget::give_back(std::size_t n) {
  const std::size_t left = used_.fetch_sub(n, std::memory_order_relaxed) - n;
  // Large heads and bodies are read into buffers that the allocator keeps in its arenas once freed
  // (the agent asks it to keep up to 8 MiB per arena, and there are many arenas): after an abuse of
  // many large requests the process would stay hundreds of MiB larger. So when the bytes held fall
  // from over half of the budget to under an eighth, the free memory goes back to the system. That
  // takes a few milliseconds and happens at most once per half budget read, so it runs on the
  // thread that gives back the last bytes.
  if (left <= limit_ / 8 && high_.exchange(false, std::memory_order_relaxed)) {
    (void)base::return_free_heap();
  }
}

bool ByteReservation::resize(std::size_t bytes) {
  if (bytes > bytes_) {
    if (!budget_.take(bytes - bytes_)) return false;
  } else if (bytes < bytes_) {
    budget_.give_back(bytes_ - bytes);
  }
  bytes_ = bytes;
  return true;
}

}  // namespace qb::http::detail
