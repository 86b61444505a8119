#include "store/writer_behind.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

namespace qb::store {
namespace {

std::atomic<bool> behind{false};

}  // namespace

void set_writer_behind(bool value) { behind.store(value, std::memory_order_relaxed); }

bool writer_behind() { return behind.load(std::memory_order_relaxed); }

void give_way_to_writer(std::chrono::microseconds range) {
  if (!writer_behind()) return;
  std::this_thread::sleep_for(std::clamp(3 * range, std::chrono::microseconds(0), std::chrono::microseconds(300'000)));
}

}  // namespace qb::store
