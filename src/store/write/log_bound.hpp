#pragma once
// Keeping the write-ahead log bounded while readers never pause, without the writer falling behind.
//
// Every commit appends the pages it changed to the log. Checkpoints copy them back into the store
// file, but only those that no reader on an older snapshot still needs, and the log starts over from
// its beginning only when everything is copied and no reader reads any of it. With reads that
// overlap (the console refreshes, the MCP server, an auto-refreshing page) some reader always holds
// an older snapshot, so by itself the log never starts over: gigabytes within the hour.
//
// Three parts keep it bounded:
//  - The copying back runs off the writer's thread (LogCopier), asked for after every 1,000 frames
//    (4 MiB) that commits add. It begins no copy while the writer's checkpoint tries, and that
//    checkpoint's wait for readers starts once a copy already running has ended.
//  - Past the limit (64 MiB), after a batch, the writer runs a TRUNCATE checkpoint. That checkpoint
//    holds the write lock while it waits for readers, so no frame is added meanwhile: the readers on
//    older snapshots end, every reader that starts later reads the newest one, the rest of the log
//    is copied back, readers that start after that read only the store file, and once the last
//    reader of the log ends it is emptied. The wait is about twice the longest read. It has a
//    deadline, and it gives way as soon as the writer's queue holds more than the writer may leave
//    waiting (`behind`): the checkpoint never makes the writer fall behind. A checkpoint that ran out
//    of time is tried again only after a pause, and each next try may wait twice as long (0.5 s,
//    1 s, ... 8 s at most, so that reads of a few seconds are outwaited at last) after a pause twice
//    as long (1 s, 2 s, ... 8 s). One that gave way is tried again after the next batch.
//  - Every read of the console and the MCP server runs as statements of tens of milliseconds
//    (store/read/detail/key_ranges.hpp), so the first wait outlasts them. A reader that never ends
//    (another process's) keeps any checkpoint from finishing, and the log then grows by what is
//    written until that reader ends: the writer goes on writing all the same, waiting in the
//    checkpoints at most half its time, since stopping the writes for it would lose the traces.
//  - A writer that stays behind (traces come faster than it keeps, or it catches up after the
//    process was stopped) would give way at every batch, and the log would grow for as long. Past
//    one and a half times the limit (96 MiB) the checkpoint neither gives way nor keeps a pause,
//    and waits the first wait (0.5 s): with reads of tens of milliseconds it ends within a fraction
//    of a second, a short stop beside a log that grows without end. One that runs out of time (reads slowed by a
//    loaded machine, a reader that never ends) is tried so again once the log has grown by the
//    limit, with twice the wait, so that reads slowed for a moment still leave the log two tries
//    below 256 MiB (a commit of the writer's adds up to some 45 MiB, cli/writer_thread.cpp, so the
//    tries come at up to 141 and 250 MiB); each further try comes after twice the growth with
//    twice the wait (8 s at most), so that a reader that never ends costs the writer a wait per
//    ever longer stretch of log. A log that started over meanwhile starts that count over too.
//
//   after a commit: past the limit? ── no ──> nothing
//                    └─ yes ── past the most (1.5x; after such tries that ran out of time, 1x, 2x, 4x... more)?
//                               ├─ yes ── TRUNCATE, never giving way ─┬─ done: log empty
//                               │                                     └─ deadline: busy, twice the wait
//                               └─ no ── within a pause? ── yes ──> nothing
//                                  └─ no ── behind? ── yes ──> gave way: try after the next batch
//                                        └─ no ── TRUNCATE ─┬─ done: log empty, pacing starts over
//                                                           ├─ behind meanwhile: gave way
//                                                           └─ deadline: pause, then twice the wait

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "store/write/log_copier.hpp"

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
  // Past this, the checkpoint neither gives way to a writer that is behind nor keeps a pause.
  std::int64_t most_bytes = kLogLimitBytes * 3 / 2;
};

// What the writer tells the checkpoints that hold it up, asked while they wait (on the writer's
// thread). It may be empty: never behind.
struct WriterSide {
  std::function<bool()> behind;  // more waits in its queue than it may leave waiting: give way
};

// What one check after a commit did.
enum class LogCheck : std::uint8_t {
  kWithinLimit,  // nothing to do
  kPaused,       // over the limit, but a recent checkpoint ran out of time: not tried yet again
  kEmptied,      // the log was copied back and truncated
  kBusy,         // a reader outlasted the wait: tried again later, with a longer wait
  kGaveWay,      // the writer was behind, before or during the wait: tried again after the next batch
};

// The log's state for one writer connection: the frame count that SQLite reports after each commit
// (through the connection's WAL hook, which also asks the copier to copy, in place of the automatic
// checkpoint the hook replaces), the copier, and the pacing of the checkpoints that empty the log.
// Lives at a fixed address (the hook points to it) for as long as the connection; used only on the
// connection's thread.
class LogBound {
 public:
  using Clock = std::chrono::steady_clock;

  // Installs the hook on `db`, whose page size it reads once. The copier starts with the first
  // 1,000 frames, on the connection's file.
  explicit LogBound(sqlite3* db);
  LogBound(const LogBound&) = delete;
  LogBound& operator=(const LogBound&) = delete;

  // Tests use a small limit, with waits and pauses to match.
  void set_pacing(const LogPacing& pacing) { pacing_ = pacing; }
  [[nodiscard]] const LogPacing& pacing() const { return pacing_; }
  // The writer's side; it must outlive its use, or be replaced by an empty one before it dies.
  void set_writer(WriterSide writer) { writer_ = std::move(writer); }
  // The log's size after the last commit, as its frames and their headers take it.
  [[nodiscard]] std::int64_t log_bytes() const;

  // Run after each committed transaction, outside any transaction.
  [[nodiscard]] LogCheck check(sqlite3* db, Clock::time_point now = Clock::now());

  // The copier, once started (tests look at its copies).
  [[nodiscard]] const LogCopier* copier() const { return copier_.get(); }

 private:
  enum class Outcome : std::uint8_t { kDone, kDeadline, kGaveWay, kFailed };
  static int on_commit(void* self, sqlite3* db, const char* schema, int frames);
  // One TRUNCATE checkpoint that waits up to `wait` for readers (once a copy of the copier's that
  // runs has ended), giving way when `give_way` says so.
  Outcome truncate(sqlite3* db, Clock::duration wait, const std::function<bool()>& give_way);

  LogPacing pacing_;
  WriterSide writer_;
  std::int64_t page_bytes_ = 4096;
  int frames_ = 0;
  int frames_copied_ = 0;  // the frame count at the last request to the copier
  int failures_ = 0;       // checkpoints in a row that ran out of time
  Clock::time_point next_try_{};
  std::int64_t overdue_bytes_ = 0;  // past the most, the log size past which the next such try comes
  int overdue_failures_ = 0;        // such tries in a row that ran out of time
  std::unique_ptr<LogCopier> copier_;  // started by the hook, on the writer's thread
};

}  // namespace qb::store
