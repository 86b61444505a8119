#pragma once
// Handing memory back once the agent has gone quiet. A burst of traces and console reads leaves
// the heap full of freed blocks that the C library keeps for reuse (whatever lies between blocks
// still in use, and the top of each arena up to base::keep_freed_heap_for_reuse's threshold), and
// the writer connection keeps its page cache (up to 64 MiB): without a trim, an agent that took a
// burst stays a hundred MiB or more above its idle size for as long as it runs. After some
// activity and then none for a few seconds, the writer thread releases its connection's cache and
// returns the free heap: once per quiet time, never on the path of a batch or a request.

#include <chrono>
#include <cstdint>

#include "protocol/activity_tracker.hpp"
#include "store/write/store_file.hpp"

namespace qb::cli {

// Seconds without activity after which the agent counts as quiet: longer than the pause between an
// SDK's frames or a console's refreshes in use, short beside how long memory would stay taken.
inline constexpr std::chrono::seconds kQuietAfter{5};

class QuietTrim {
 public:
  using Clock = protocol::ActivityTracker::Clock;

  // `tracker` is the one the SDK connections, the OTLP requests and the console touch.
  explicit QuietTrim(protocol::ActivityTracker tracker, std::chrono::seconds quiet_after = kQuietAfter)
      : tracker_(std::move(tracker)), quiet_after_(quiet_after) {}

  // When there was activity since the last trim and none for `quiet_after`, releases the writer
  // connection's unused cache and the process's free heap, and returns true. Writer thread only (it
  // touches the writer's connection); cheap when there is nothing to do.
  bool run_if_quiet(store::Store& store, Clock::time_point now = Clock::now());

 private:
  protocol::ActivityTracker tracker_;
  std::chrono::seconds quiet_after_;
  std::uint64_t trimmed_after_ = 0;  // the last activity (epoch seconds) that a trim followed
};

}  // namespace qb::cli
