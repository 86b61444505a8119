#include "store/write/log_bound.hpp"

#include <algorithm>
#include <string>

namespace qb::store {

namespace {

// How many frames commits add before the copier is asked to copy them back: SQLite's own automatic
// checkpoint threshold, which the hook replaces.
constexpr int kCopyFrames = 1000;
// Each frame of the log is a page and a 24-byte header.
constexpr std::int64_t kFrameHeaderBytes = 24;

// How long a checkpoint may go on waiting: until its deadline, or until the writer's side says to
// give way. It sleeps 1 ms at first and then 5 ms between tries, short beside a read, so that the
// writer goes on soon after the last old reader ends.
struct Patience {
  LogBound::Clock::time_point until;
  const std::function<bool()>* give_way;
  bool asked = false;     // SQLite's busy handler was called
  bool gave_way = false;

  bool go_on(int count) {
    if (*give_way && (*give_way)()) {
      gave_way = true;
      return false;
    }
    if (LogBound::Clock::now() >= until) return false;
    sqlite3_sleep(count < 20 ? 1 : 5);
    return true;
  }
};
int busy_handler(void* arg, int count) {
  auto* patience = static_cast<Patience*>(arg);
  patience->asked = true;
  return patience->go_on(count) ? 1 : 0;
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
  auto* bound = static_cast<LogBound*>(self);
  bound->frames_ = frames;
  if (frames < bound->frames_copied_) {  // the log started over, as an emptying would have it
    bound->frames_copied_ = 0;
    bound->overdue_bytes_ = 0;
    bound->overdue_failures_ = 0;
  }
  if (frames >= bound->frames_copied_ + kCopyFrames) {
    if (!bound->copier_) {
      const char* file = sqlite3_db_filename(db, schema);
      if (file == nullptr || *file == '\0') return SQLITE_OK;  // a store in memory has no log to copy
      bound->copier_ = std::make_unique<LogCopier>(std::string(file));
    }
    bound->copier_->request();
    bound->frames_copied_ = frames;
  }
  return SQLITE_OK;
}

std::int64_t LogBound::log_bytes() const { return frames_ * (page_bytes_ + kFrameHeaderBytes); }

LogBound::Outcome LogBound::truncate(sqlite3* db, Clock::duration wait, const std::function<bool()>& give_way) {
  // The copier's copies take the checkpoint lock too, and SQLite does not wait for them: none may
  // begin while this one tries, and the wait for readers starts once a running one has ended.
  struct HeldCopier {
    LogCopier* copier;
    explicit HeldCopier(LogCopier* c) : copier(c) {
      if (copier != nullptr) copier->hold();
    }
    ~HeldCopier() {
      if (copier != nullptr) copier->release();
    }
  } held(copier_.get());
  Patience patience{Clock::now() + wait, &give_way};
  sqlite3_busy_handler(db, &busy_handler, &patience);
  int rc = SQLITE_BUSY;
  for (int tries = 0;; ++tries) {
    rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    // Busy without a word to the handler: another checkpoint holds the checkpoint lock (the copier's
    // last, which ends soon, or another process's), and SQLite does not wait for that one.
    if (rc != SQLITE_BUSY || patience.asked || !patience.go_on(tries)) break;
  }
  sqlite3_busy_timeout(db, kWriterBusyTimeoutMs);  // also takes the handler above off
  if (rc == SQLITE_OK) {  // an empty log: the pacing of both kinds of tries starts over
    frames_ = 0;
    frames_copied_ = 0;
    failures_ = 0;
    next_try_ = {};
    overdue_bytes_ = 0;
    overdue_failures_ = 0;
    return Outcome::kDone;
  }
  if (patience.gave_way) return Outcome::kGaveWay;
  // What could be copied was, either way.
  return rc == SQLITE_BUSY ? Outcome::kDeadline : Outcome::kFailed;
}

LogCheck LogBound::check(sqlite3* db, Clock::time_point now) {
  if (log_bytes() <= pacing_.limit_bytes) return LogCheck::kWithinLimit;
  // Past the most the log may hold: a wait of its own, neither paused nor given way. One that runs
  // out of time (a reader that never ends, or reads slowed by a loaded machine) is tried again once
  // the log has grown by the limit, then by twice that, and so on, each time with twice the wait.
  if (log_bytes() > std::max(pacing_.most_bytes, overdue_bytes_)) {
    const int doublings = std::min(overdue_failures_, 16);
    const auto wait = std::min<Clock::duration>(pacing_.first_wait * (1 << doublings), pacing_.longest_wait);
    if (truncate(db, wait, {}) == Outcome::kDone) return LogCheck::kEmptied;
    overdue_bytes_ = log_bytes() + pacing_.limit_bytes * (std::int64_t{1} << doublings);
    ++overdue_failures_;
    return LogCheck::kBusy;
  }
  if (now < next_try_) return LogCheck::kPaused;
  // Behind already: even a checkpoint that waits for nobody would copy back what the copier has not
  // yet, on the writer's time.
  if (writer_.behind && writer_.behind()) return LogCheck::kGaveWay;

  const int doublings = std::min(failures_, 16);
  const auto wait = std::min<Clock::duration>(pacing_.first_wait * (1 << doublings), pacing_.longest_wait);
  switch (truncate(db, wait, writer_.behind)) {
    case Outcome::kDone:
      return LogCheck::kEmptied;
    case Outcome::kGaveWay:
      return LogCheck::kGaveWay;
    case Outcome::kDeadline:  // a reader outlasted the wait
    case Outcome::kFailed:    // say, a full disk
      break;
  }
  // The next try comes after a pause rather than with every batch.
  const auto pause = std::min<Clock::duration>(pacing_.first_pause * (1 << doublings), pacing_.longest_wait);
  ++failures_;
  next_try_ = now + wait + pause;
  return LogCheck::kBusy;
}

}  // namespace qb::store
