#include "store/write/log_bound.hpp"

#include <algorithm>

namespace qb::store {

namespace {

// SQLite's own automatic checkpoint threshold, which the hook keeps.
constexpr int kAutoCheckpointFrames = 1000;
// Each frame of the log is a page and a 24-byte header.
constexpr std::int64_t kFrameHeaderBytes = 24;

// The checkpoint's busy handler: retries until its deadline, sleeping 1 ms at first and then 5 ms,
// short beside a read, so that the writer goes on soon after the last old reader ends.
struct Deadline {
  LogBound::Clock::time_point until;
};
int retry_until_deadline(void* arg, int count) {
  const auto* deadline = static_cast<const Deadline*>(arg);
  if (LogBound::Clock::now() >= deadline->until) return 0;
  sqlite3_sleep(count < 20 ? 1 : 5);
  return 1;
}

}  // namespace

LogBound::LogBound(sqlite3* db) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    page_bytes_ = std::max<std::int64_t>(sqlite3_column_int64(statement, 0), 512);
  }
  sqlite3_finalize(statement);
  sqlite3_wal_hook(db, &LogBound::on_commit, this);
}

int LogBound::on_commit(void* self, sqlite3* db, const char* schema, int frames) {
  static_cast<LogBound*>(self)->frames_ = frames;
  // What the automatic checkpoint that this hook replaces did: copy back what no reader needs,
  // without waiting for anybody.
  if (frames >= kAutoCheckpointFrames) (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}

std::int64_t LogBound::log_bytes() const { return frames_ * (page_bytes_ + kFrameHeaderBytes); }

LogCheck LogBound::check(sqlite3* db, Clock::time_point now) {
  if (log_bytes() <= pacing_.limit_bytes) return LogCheck::kWithinLimit;
  if (now < next_try_) return LogCheck::kPaused;

  const int doublings = std::min(failures_, 16);
  const auto wait = std::min<Clock::duration>(pacing_.first_wait * (1 << doublings), pacing_.longest_wait);
  Deadline deadline{now + wait};
  sqlite3_busy_handler(db, &retry_until_deadline, &deadline);
  const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(db, kWriterBusyTimeoutMs);  // also takes the handler above off

  if (rc == SQLITE_OK) {
    frames_ = 0;
    failures_ = 0;
    next_try_ = {};
    return LogCheck::kEmptied;
  }
  // Busy (a reader outlasted the wait), or an error such as a full disk: either way what could be
  // copied was, and the next try comes after a pause rather than with every batch.
  const auto pause = std::min<Clock::duration>(pacing_.first_pause * (1 << doublings), pacing_.longest_wait);
  ++failures_;
  next_try_ = deadline.until + pause;
  return LogCheck::kBusy;
}

}  // namespace qb::store
