/*
 * Reads and writes whole files through POSIX descriptors, each held by a Descriptor so that every
 * return path closes it. An error is built from errno right after the failing call, before the
 * destructor's own close can change it.
 */
#include "sender/detail/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace qb::sender::detail {
namespace {

// A negative number means there is nothing to close: a failed open, or a descriptor already given
// up by close(), which swaps in -1 first so the destructor can't close the same number twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  // Closes now, so that a failed close (a delayed write error) can be reported.
  [[nodiscard]] int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& file) {
  Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  std::string bytes;
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      // A signal arrived before any byte was read, so asking again loses nothing.
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return bytes;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
}

std::expected<void, std::error_code> write_file(const std::filesystem::path& file, std::string_view bytes) {
  Descriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(last_error());
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // write may take fewer bytes than offered: if 60 of 100 go out, the next turn offers the
    // remaining 40.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (fd.close() != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace qb::sender::detail
