/*
 * Starts a child with fork and execve, with files in a fresh temporary directory as its standard
 * streams, and reads its output back from those files. The exit status is collected by polling
 * waitpid and then cached; once it is set, the pid counts as gone and is not signalled again. Pid
 * and directory move together with the object, and the destructor kills and reaps an unfinished
 * child before it deletes the directory.
 */
#include "e2e/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace qb::e2e {
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string::npos || entry.starts_with("QUILLBROOK_")) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Applied after the inherited variables, so a test can still set a QUILLBROOK_ variable although
  // inherited ones were skipped above.
  for (const auto& [name, value] : options.env) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

Process::Process(pid_t pid, fs::path capture_dir) : pid_(pid), capture_dir_(std::move(capture_dir)) {}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(other.status_), capture_dir_(std::move(other.capture_dir_)) {
  // A moved-from path has an unspecified value; clearing it keeps the source's destructor from
  // deleting the directory this object now owns.
  other.capture_dir_.clear();
}

Process::~Process() {
  // With a status set the child is already reaped and its pid may belong to another process, so it
  // must not be killed.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
  }
  std::error_code ignored;
  if (!capture_dir_.empty()) fs::remove_all(capture_dir_, ignored);
}

std::expected<Process, std::string> Process::start(const fs::path& binary, const ProcessOptions& options) {
  std::string pattern = (fs::temp_directory_path() / "qbprocXXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::string("mkdtemp: ") + std::strerror(errno));
  const fs::path capture = pattern;
  { std::ofstream(capture / "stdin", std::ios::binary) << options.stdin_text; }

  std::vector<std::string> args{binary.string()};
  args.insert(args.end(), options.args.begin(), options.args.end());
  const std::vector<std::string> env = child_environment(options);
  // These pointers refer into args and env, which must stay unchanged until execve. All of it is
  // built before fork because allocating in the child could deadlock on a heap lock held by
  // another thread.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string in = (capture / "stdin").string();
  const std::string out = (capture / "stdout").string();
  const std::string err = (capture / "stderr").string();
  const std::string cwd = options.cwd.string();

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    const int fd_in = ::open(in.c_str(), O_RDONLY);
    const int fd_out = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int fd_err = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd_in < 0 || fd_out < 0 || fd_err < 0) ::_exit(126);
    ::dup2(fd_in, 0);
    ::dup2(fd_out, 1);
    ::dup2(fd_err, 2);
    // Comes after the opens, so relative capture paths still resolve against the test's directory;
    // a relative binary path resolves against the new one.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return Process(pid, capture);
}

void Process::signal(int signo) const {
  if (pid_ > 0 && !status_) ::kill(pid_, signo);
}

bool Process::catches(int signo) const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("SigCgt:")) continue;
    // Signal N is bit N - 1 of this hexadecimal mask: SIGTERM, 15, is bit 14, or 0x4000.
    const unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
    return (mask >> (signo - 1)) & 1;
  }
  return false;
}

std::optional<int> Process::wait_for(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  eventually(
      [&] {
        int raw = 0;
        const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
        // waitpid gives 0 while the child still runs, so polling goes on.
        if (done != pid_) return false;
        // Exit code 3 gives 3; an end by SIGKILL, signal 9, gives 137.
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return true;
      },
      timeout);
  return status_;
}

std::string Process::out() const { return slurp(capture_dir_ / "stdout"); }
std::string Process::err() const { return slurp(capture_dir_ / "stderr"); }

Finished run_to_end(const fs::path& binary, const ProcessOptions& options) {
  auto process = Process::start(binary, options);
  if (!process) return Finished{-1, "", process.error()};
  const std::optional<int> status = process->wait_for(std::chrono::seconds(30));
  // After a time-out the status is -1 and the output is what was captured so far; the strings are
  // read before process is destroyed, which kills the child and removes the files.
  return Finished{status.value_or(-1), process->out(), process->err()};
}

}  // namespace qb::e2e
