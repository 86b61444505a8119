#include "store/writer_behind.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace qb::store {
namespace {

std::atomic<WriterLag> lag{WriterLag::kNone};

// The turn at reading. Held across a range's statements and its pause, never across a wait for the
// writer: the writer never takes it.
std::mutex turn;
thread_local bool holding_turn = false;

bool writer_behind() { return lag.load(std::memory_order_relaxed) != WriterLag::kNone; }

}  // namespace

void set_writer_lag(WriterLag value) { lag.store(value, std::memory_order_relaxed); }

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
  const WriterLag now = lag.load(std::memory_order_relaxed);
  if (now == WriterLag::kNone) return;
  const int times = now == WriterLag::kFarBehind ? 7 : 3;
  std::this_thread::sleep_for(std::clamp(times * range, std::chrono::microseconds(0), times * std::chrono::microseconds(100'000)));
}

}  // namespace qb::store
