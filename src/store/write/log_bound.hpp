#pragma once
// Keeping the write-ahead log bounded while readers never pause.
//
// SQLite's automatic checkpoint is passive: it copies the frames that no reader still needs into
// the store file, and the log starts over from its beginning only when a commit finds every frame
// copied and no reader on an older snapshot. With reads that overlap (the console refreshes, the MCP
// server, an auto-refreshing page) some reader always holds an older snapshot, so the log never
// starts over and grows by everything written: gigabytes within the hour.
//
// The writer therefore checks the log after each committed batch and, once it holds more than a
// limit (64 MiB), runs a TRUNCATE checkpoint. That checkpoint holds the write lock while it waits
// for readers, so no frame is added meanwhile: the readers on older snapshots end, every reader that
// starts later reads the newest one, the whole log is copied back, readers that start after that
// read only the store file, and once the last reader of the log ends it is emptied. The wait is
// about twice the longest read. It is bounded by a deadline of its own, so that a reader that never
// ends (another process) cannot stop ingest for long: a checkpoint that ran out of time is tried
// again no sooner than a second later, each time allowed twice the wait of the one before (up to
// 30 s), so that reads of any ordinary length are outwaited at last.
//
//   log limit ─┬─ passed after a commit? ── no ──> nothing
//              └─ yes ── waiting out a failure? ── yes ──> nothing (tried again after the pause)
//                        └─ no ── TRUNCATE with a deadline ─┬─ done: log empty, wait back to 0.5 s
//                                                           └─ busy: pause 1 s, double the wait

#include <sqlite3.h>

#include <chrono>
#include <cstdint>

namespace qb::store {

// The log's size past which the writer empties it; the store file's journal_size_limit too.
inline constexpr std::int64_t kLogLimitBytes = std::int64_t{64} * 1024 * 1024;

// What one check after a commit did.
enum class LogCheck : std::uint8_t {
  kWithinLimit,  // nothing to do
  kPaused,       // over the limit, but a recent checkpoint ran out of time: not tried yet again
  kEmptied,      // the log was copied back and truncated
  kBusy,         // a reader outlasted the wait: tried again later, with a longer wait
};

// The log's state for one writer connection: the frame count that SQLite reports after each commit
// (through the connection's WAL hook, which also does the passive automatic checkpoint the hook
// replaces) and the pacing of the checkpoints that empty it. Lives at a fixed address (the hook
// points to it) for as long as the connection; used only on the connection's thread.
class LogBound {
 public:
  using Clock = std::chrono::steady_clock;

  // Installs the hook on `db`, whose page size it reads once.
  explicit LogBound(sqlite3* db);
  LogBound(const LogBound&) = delete;
  LogBound& operator=(const LogBound&) = delete;

  // The size past which check() empties the log; tests use a small one.
  void set_limit(std::int64_t bytes) { limit_bytes_ = bytes; }
  [[nodiscard]] std::int64_t limit() const { return limit_bytes_; }
  // The log's size after the last commit, as its frames and their headers take it.
  [[nodiscard]] std::int64_t log_bytes() const;

  // Run after each committed transaction, outside any transaction.
  [[nodiscard]] LogCheck check(sqlite3* db, Clock::time_point now = Clock::now());

 private:
  static int on_commit(void* self, sqlite3* db, const char* schema, int frames);

  std::int64_t limit_bytes_ = kLogLimitBytes;
  std::int64_t page_bytes_ = 4096;
  int frames_ = 0;
  int failures_ = 0;  // checkpoints in a row that ran out of time
  Clock::time_point next_try_{};
};

}  // namespace qb::store
