#include "sender/sender_options.hpp"

#include <unistd.h>

#include <algorithm>

#include "base/write_line.hpp"

namespace qb::sender {

void write_to_stderr(std::string_view line) {
  // One write(2) per line: the writer thread and the sender thread may warn at the same moment.
  base::write_all(STDERR_FILENO, line);
}

std::size_t batch_size_limit(const SenderOptions& options) {
  return std::clamp<std::size_t>(options.batch_maximum, 1, 2'000);
}

}  // namespace qb::sender
