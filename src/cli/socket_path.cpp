/*
 * Derives a stable socket path from a store directory by hashing its path, with the environment
 * read only in the one-argument overload.
 */
#include "cli/socket_path.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "base/sha1.hpp"

namespace qb::cli {

std::string default_socket_path(std::string_view canonical_dir, std::optional<std::string> temp_dir) {
  const std::filesystem::path dir = temp_dir ? std::move(*temp_dir) : std::string("/tmp");
  // The path operator adds a separator only where temp_dir lacks one.
  return (dir / fmt::format("quillbrook-{}.sock", base::sha1_hex(canonical_dir, 6))).string();
}

std::string default_socket_path(std::string_view canonical_dir) {
  const char* tmpdir = std::getenv("TMPDIR");
  return default_socket_path(canonical_dir, tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt);
}

}  // namespace qb::cli
