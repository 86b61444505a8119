#include "sender/sender_options.hpp"

#include <unistd.h>

#include <algorithm>

namespace qb::sender {

void write_to_stderr(std::string_view line) {
  // One write(2) per line: the writer thread and the sender thread may warn at the same moment.
  while (!line.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n <= 0) return;  // nowhere to report that reporting failed
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t batch_size_limit(const SenderOptions& options) {
  return std::clamp<std::size_t>(options.batch_maximum, 1, 2'000);
}

}  // namespace qb::sender
