/*
 * Retries opening the store while another connection holds it, and passes any other outcome
 * straight back.
 */
#include "cli/store_wait.hpp"

#include <sqlite3.h>

#include <thread>

namespace qb::cli {

bool store_is_busy(const store::StoreError& error) {
  if (error.kind != store::StoreError::Kind::kSqlite) return false;
  // The low byte of an extended code is its primary code: SQLITE_BUSY_RECOVERY is 261, and 261 &
  // 0xff gives 5, SQLITE_BUSY.
  const int primary = error.code & 0xff;  // BUSY_RECOVERY, BUSY_SNAPSHOT, LOCKED_SHAREDCACHE... too
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

std::expected<store::Store, store::StoreError> open_store_when_free(const StoreOpener& open, const ErrorLog& log,
                                                                    const StoreWait& wait) {
  const StoreWait::Clock::time_point first_try = wait.now();
  bool said = false;
  for (;;) {
    auto opened = open();
    if (opened || !store_is_busy(opened.error())) return opened;
    // Checked after a try, so even a zero budget gets one.
    if (wait.now() - first_try >= wait.budget) return opened;
    if (!said) {
      log.line(kWaitingForStore);
      said = true;
    }
    if (wait.sleep) {
      wait.sleep(wait.pause);
    } else {
      std::this_thread::sleep_for(wait.pause);
    }
  }
}

}  // namespace qb::cli
