/*
 * Writes a text to a file through raw system calls and reports failures as printable system
 * messages.
 */
#include "cli/text_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qb::cli {

std::string os_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

std::expected<void, std::string> write_text_file(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error_text(std::error_code(errno, std::system_category())));
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    // A signal arrived before any byte was written, so the same rest is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      const std::error_code ec(errno, std::system_category());
      ::close(fd);
      return std::unexpected(os_error_text(ec));
    }
    // A write may take only part of the text; the loop continues with what remains.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // An interrupted close is not retried and counts as success.
  if (::close(fd) != 0 && errno != EINTR) {
    // A delayed write error (a full disk on some file systems) shows up only here.
    return std::unexpected(os_error_text(std::error_code(errno, std::system_category())));
  }
  return {};
}

}  // namespace qb::cli
