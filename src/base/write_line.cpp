/*
 * Joins text and newline in one buffer before writing, so that a single write call can carry the
 * whole line; write_all loops only over what a call left unwritten.
 */
#include "base/write_line.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace qb::base {

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero ends the loop too, since repeating a call that makes no progress could spin forever.
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write_line(int fd, std::string_view text) {
  std::string whole;
  whole.reserve(text.size() + 1);
  whole.append(text);
  whole.push_back('\n');
  write_all(fd, whole);
}

}  // namespace qb::base
