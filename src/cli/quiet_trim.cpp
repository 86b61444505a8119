#include "cli/quiet_trim.hpp"

#include <sqlite3.h>

#include "base/heap_tuning.hpp"

namespace qb::cli {

bool QuietTrim::run_if_quiet(store::Store& store, Clock::time_point now) {
  const std::uint64_t last = tracker_.last_activity();
  if (last == trimmed_after_) return false;  // nothing happened since the last trim
  const std::uint64_t now_seconds = protocol::ActivityTracker::epoch_seconds(now);
  if (now_seconds < last || now_seconds - last < static_cast<std::uint64_t>(quiet_after_.count())) return false;
  // The cache first, so that the pages it frees are among those handed back.
  (void)sqlite3_db_release_memory(store.connection().get());
  (void)base::return_free_heap();
  trimmed_after_ = last;
  return true;
}

}  // namespace qb::cli
