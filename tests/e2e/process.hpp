#pragma once
// Runs the agent's real binary for end-to-end tests: arguments, working directory, environment
// and standard input chosen by the test; standard output and error captured into files, so a
// chatty child never blocks on a full pipe.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/temp_dir.hpp"

namespace qb::e2e {

struct ProcessOptions {
  std::vector<std::string> args;  // after the program name
  std::filesystem::path cwd;      // empty: the test's own
  // Set (or, with nullopt, removed) on top of the test's environment. QUILLBROOK_* variables are
  // always removed first, so that the developer's own settings never leak into a test.
  std::map<std::string, std::optional<std::string>> env;
  std::string stdin_text;  // what the child reads, then end of file
};

// A running child; killed and reaped when dropped unfinished.
class Process {
 public:
  [[nodiscard]] static std::expected<Process, std::string> start(const std::filesystem::path& binary,
                                                                 const ProcessOptions& options);
  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;
  ~Process();

  void signal(int signo) const;
  // The child's process id, for reading /proc/<pid>/status while it runs.
  [[nodiscard]] pid_t pid() const { return pid_; }
  // Whether the child has a handler of its own for `signo` (from /proc): before that, a signal
  // has its default effect, which for SIGTERM is an abrupt end.
  [[nodiscard]] bool catches(int signo) const;
  // The exit status (128 + N when killed by signal N) once the child has ended, or nullopt when it
  // is still running after `timeout`.
  [[nodiscard]] std::optional<int> wait_for(std::chrono::milliseconds timeout);
  // What the child has written so far.
  [[nodiscard]] std::string out() const;
  [[nodiscard]] std::string err() const;

 private:
  Process(pid_t pid, std::filesystem::path capture_dir);
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path capture_dir_;
};

// Starts the child and waits for its end (up to 30 s).
struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};
[[nodiscard]] Finished run_to_end(const std::filesystem::path& binary, const ProcessOptions& options);

// A fresh directory for one test's store, sockets and records, removed when dropped.
using TempDir = base::TempDir;

// Polls `ready` every 10 ms until it holds or `timeout` passes; returns its last answer.
template <class Pred>
bool eventually(Pred ready, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace qb::e2e
