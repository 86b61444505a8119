#include "cli/error_log.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace qb::cli {

void write_line(int fd, std::string_view text) {
  std::string whole;
  whole.reserve(text.size() + 1);
  whole.append(text);
  whole.push_back('\n');
  std::string_view rest = whole;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report a failure to report
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

ErrorLog::ErrorLog() : ErrorLog([](std::string_view line) { write_line(STDERR_FILENO, line); }) {}

ErrorLog::ErrorLog(Writer writer) : writer_(std::make_shared<const Writer>(std::move(writer))) {}

}  // namespace qb::cli
