/*
 * Runs an agent as a child process and gives a benchmark what it needs to load and observe it.
 * start_agent must come first: it blocks until the banner is out and takes from it the socket path
 * that connect_sdk needs. Payloads wrapped by frame then go out through send_all, while
 * stored_traces and status_kib watch the effect from outside the agent. stop_agent ends the run.
 * Most failures go to fail, which ends the benchmark; the two observers report theirs in the
 * return value.
 */
#pragma once
// The real agent binary run by the end-to-end benchmarks: started on a scratch store directory,
// fed over its sockets, its store counted through SQLite and its memory read from /proc.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace qb::bench {

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

// An SDK frame: 4 bytes of big-endian length, then the payload.
inline std::string frame(std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  // The braces build exactly four characters, zero bytes included: a 300-byte payload gets 00 00
  // 01 2C.
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out.append(payload);
}

inline void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A stream socket may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
    // peer into an error here instead of a SIGPIPE that would kill the benchmark.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) fail(fmt::format("send: {}", std::strerror(errno)));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

inline int connect_unix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy stops one byte short of the zeroed array, so the path stays NUL-terminated.
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    fail(fmt::format("connect {}: {}", path, std::strerror(errno)));
  }
  return fd;
}

inline int connect_loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    fail(fmt::format("connect 127.0.0.1:{}: {}", port, std::strerror(errno)));
  }
  return fd;
}

// A field of /proc/PID/status in KiB ("VmRSS:", "VmHWM:").
inline std::optional<std::int64_t> status_kib(pid_t pid, std::string_view field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    // The field must include its colon. The extra 1 skips the tab after it, and strtoll passes
    // over the padding and stops before "kB".
    if (line.starts_with(field)) return std::strtoll(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return std::nullopt;
}

inline std::int64_t stored_traces(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  // Stays -1 if the open or the query fails, so a caller polling for a target count simply tries
  // again.
  std::int64_t count = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM traces", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      count = sqlite3_column_int64(stmt, 0);
    }
    // The statement has to go before the connection: sqlite3_close refuses while one is
    // outstanding.
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return count;
}

// Plain handles with no destructor: stop_agent must be called to reap the process and close the
// pipe.
struct Agent {
  pid_t pid = -1;
  int out = -1;  // the read end of its standard output
  double banner_ms = 0;
  std::string banner;
  std::string socket;  // the SDK listener's unix socket
};

// Starts the agent on `dir`/store with its TMPDIR in `dir` and waits for its banner.
inline Agent start_agent(const std::string& binary, const std::filesystem::path& dir,
                         std::vector<std::string> extra = {"--otlp", "off"}) {
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the agent; the duplicate made on its standard output
  // does not carry the flag.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  std::vector<std::string> args{binary, "--dir", (dir / "store").string()};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  // These pointers refer into args, which must not change until the spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::setenv("TMPDIR", dir.c_str(), 1);

  Agent agent;
  const auto started = std::chrono::steady_clock::now();
  if (posix_spawn(&agent.pid, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0) fail("spawn " + binary);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  agent.out = pipe_fds[0];
  char buffer[4096];
  while (agent.banner.find("Ctrl-C stops it\n") == std::string::npos) {
    const ssize_t n = ::read(agent.out, buffer, sizeof buffer);
    // A read of 0 means that no process holds the write end any more.
    if (n <= 0) fail("the agent ended before its banner:\n" + agent.banner);
    agent.banner.append(buffer, static_cast<std::size_t>(n));
  }
  agent.banner_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  const auto at = agent.banner.find("  traces   unix:");
  if (at == std::string::npos) fail("no unix address in the banner:\n" + agent.banner);
  // The label is 16 characters long: with it at 0 and the newline at 22, the path is the 6
  // characters between.
  agent.socket = agent.banner.substr(at + 16, agent.banner.find('\n', at) - at - 16);
  return agent;
}

// SIGTERM, then everything it printed until it ended.
inline std::string stop_agent(Agent& agent) {
  ::kill(agent.pid, SIGTERM);
  std::string rest;
  char buffer[4096];
  // Draining before waitpid matters: an agent blocked on a full pipe would never exit.
  for (ssize_t n; (n = ::read(agent.out, buffer, sizeof buffer)) > 0;) rest.append(buffer, static_cast<std::size_t>(n));
  int status = 0;
  ::waitpid(agent.pid, &status, 0);
  ::close(agent.out);
  return rest;
}

// Connects to the agent and completes the SDK handshake, asking for a store limit of `max_traces`.
inline int connect_sdk(const std::string& socket, std::int64_t max_traces) {
  const int fd = connect_unix(socket);
  // The handshake is a line of JSON ended by a newline, without the length prefix of later frames.
  send_all(fd, fmt::format(R"({{"protocol":1,"max_traces":{}}})"
                           "\n",
                           max_traces));
  char answer[64];
  // Only the arrival of an answer is checked, not its content.
  if (::recv(fd, answer, sizeof answer, 0) <= 0) fail("no handshake answer");
  return fd;
}

}  // namespace qb::bench
