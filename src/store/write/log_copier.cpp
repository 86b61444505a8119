#include "store/write/log_copier.hpp"

#include <sqlite3.h>

#include <utility>

namespace qb::store {

LogCopier::LogCopier(std::string file) : thread_([this, file = std::move(file)] { run(file); }) {}

LogCopier::~LogCopier() {
  {
    const std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void LogCopier::request() {
  {
    const std::lock_guard lock(mutex_);
    requested_ = true;
  }
  wake_.notify_one();
}

void LogCopier::hold() {
  std::unique_lock lock(mutex_);
  held_ = true;
  copied_.wait(lock, [this] { return !copying_; });
}

void LogCopier::release() {
  {
    const std::lock_guard lock(mutex_);
    held_ = false;
  }
  wake_.notify_one();
}

int LogCopier::copies() const {
  const std::lock_guard lock(mutex_);
  return copies_;
}

void LogCopier::run(const std::string& file) {
  sqlite3* db = nullptr;
  // A connection that fails to open copies nothing: the writer's own checkpoint past the log's limit
  // then copies everything, as it would anyway.
  const bool opened = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK;
  if (opened) {
    // Closing must not fold the log back itself, whatever connection closes last.
    (void)sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // A checkpoint on a connection that has read nothing yet has no log open to copy from.
    (void)sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
  }
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return (requested_ && !held_) || ending_; });
    if (ending_) break;
    requested_ = false;
    copying_ = true;
    lock.unlock();
    // Busy (another checkpoint runs: the writer's own) or an error: what is left is copied by the
    // next request or by the writer's checkpoint.
    if (opened) (void)sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    lock.lock();
    copying_ = false;
    ++copies_;
    copied_.notify_all();
  }
  lock.unlock();
  sqlite3_close_v2(db);
}

}  // namespace qb::store
