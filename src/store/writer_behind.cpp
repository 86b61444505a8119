#include "store/writer_behind.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace qb::store {
namespace {

std::atomic<bool> behind{false};

// The turn at reading. Held across a range's statements and its pause, never across a wait for the
// writer: the writer never takes it.
std::mutex turn;
thread_local bool holding_turn = false;

}  // namespace

void set_writer_behind(bool value) { behind.store(value, std::memory_order_relaxed); }

bool writer_behind() { return behind.load(std::memory_order_relaxed); }

ReadTurn::ReadTurn() {
  if (holding_turn || !writer_behind()) return;
  turn.lock();
  holding_turn = true;
  holds_ = true;
}

ReadTurn::~ReadTurn() {
  if (!holds_) return;
  holding_turn = false;
  turn.unlock();
}

void ReadTurn::give_way(std::chrono::microseconds range) {
  if (!writer_behind()) return;
  std::this_thread::sleep_for(std::clamp(3 * range, std::chrono::microseconds(0), std::chrono::microseconds(300'000)));
}

}  // namespace qb::store
