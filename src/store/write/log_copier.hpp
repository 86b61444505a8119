#pragma once
// Copying the write-ahead log back into the store file off the writer's thread.
//
// SQLite's automatic checkpoint runs on the connection that commits, after each commit once the log
// holds 1,000 frames: it copies what no reader still needs back into the store file, which costs a
// sync of the log and one of the store file each time. On the writer's thread that took two thirds
// of the writer's pace (275 traces/s against 900 without, in frames of 5, on a store of 20,000
// traces). The copier does the same copying on a thread and a connection of its own, whenever the
// writer's commits ask for it, while the writer goes on writing: a passive checkpoint needs none of
// the locks that a commit takes, and it never waits for a reader.
//
// The copier never starts the log over; that is the writer's own short checkpoint (LogBound).

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace qb::store {

class LogCopier {
 public:
  // Starts the thread, which opens its own connection to `file` (the writer's store file) at once.
  explicit LogCopier(std::string file);
  LogCopier(const LogCopier&) = delete;
  LogCopier& operator=(const LogCopier&) = delete;
  // Ends the thread after the copy it is doing, if any, and closes its connection.
  ~LogCopier();

  // Asks for a copy; requests made while one runs are served by one more copy after it. Never
  // waits; any thread.
  void request();
  // Copies done so far (tests wait for them).
  [[nodiscard]] int copies() const;

  // While held, no copy begins; requests made meanwhile are served after the release. The writer
  // holds the copier during its own checkpoint: both take SQLite's checkpoint lock, and SQLite lets
  // a checkpoint wait for readers but not for another checkpoint, so copies that follow each other
  // closely (the writer's commits ask for one every 4 MiB) would otherwise keep it from ever
  // starting. hold() returns once a copy already running has ended: what that copy copied back, the
  // writer's checkpoint need not. Any thread.
  void hold();
  void release();

 private:
  void run(const std::string& file);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable copied_;  // a copy ended
  bool requested_ = false;  // guarded by mutex_
  bool ending_ = false;     // guarded by mutex_
  bool held_ = false;       // guarded by mutex_
  bool copying_ = false;    // guarded by mutex_
  int copies_ = 0;          // guarded by mutex_
  std::thread thread_;      // last: it starts once the members above exist
};

}  // namespace qb::store
