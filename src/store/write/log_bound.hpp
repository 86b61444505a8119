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
// again only after a pause, and each next try may wait twice as long (0.5 s, 1 s, ... 8 s at most,
// so that reads of a few seconds are outwaited at last) after a pause twice as long (1 s, 2 s, ...
// 8 s at most, so that even a reader that never ends stalls ingest at most half the time). The log
// grows only during the pauses, since the writer waits in the checkpoint meanwhile.
//
//   log limit ─┬─ passed after a commit? ── no ──> nothing
//              └─ yes ── within a pause? ── yes ──> nothing
//                        └─ no ── TRUNCATE with a deadline ─┬─ done: log empty, pacing starts over
//                                                           └─ busy: pause, then twice the wait

#include <sqlite3.h>

#include <chrono>
#include <cstdint>

namespace qb::store {

// The log's size past which the writer empties it; the store file's journal_size_limit too.
inline constexpr std::int64_t kLogLimitBytes = std::int64_t{64} * 1024 * 1024;

// The writer connection's busy time-out. A checkpoint waits with a handler of its own, and SQLite
// cannot tell what it replaced, so this is what it sets again after.
inline constexpr int kWriterBusyTimeoutMs = 5000;

// How the checkpoints that empty the log are paced; tests shrink them with the limit.
struct LogPacing {
  std::int64_t limit_bytes = kLogLimitBytes;  // past this, after a commit, the log is emptied
  std::chrono::milliseconds first_wait{500};   // for older reads, doubled after each failure...
  std::chrono::milliseconds longest_wait{8000};
  std::chrono::milliseconds first_pause{1000};  // ...and so is the pause before the next try
};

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

  // Tests use a small limit, with waits and pauses to match.
  void set_pacing(const LogPacing& pacing) { pacing_ = pacing; }
  [[nodiscard]] const LogPacing& pacing() const { return pacing_; }
  // The log's size after the last commit, as its frames and their headers take it.
  [[nodiscard]] std::int64_t log_bytes() const;

  // Run after each committed transaction, outside any transaction.
  [[nodiscard]] LogCheck check(sqlite3* db, Clock::time_point now = Clock::now());

 private:
  static int on_commit(void* self, sqlite3* db, const char* schema, int frames);

  LogPacing pacing_;
  std::int64_t page_bytes_ = 4096;
  int frames_ = 0;
  int failures_ = 0;  // checkpoints in a row that ran out of time
  Clock::time_point next_try_{};
};

}  // namespace qb::store
