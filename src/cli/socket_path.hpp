#pragma once
// Where the agent of a store directory puts its SDK socket: a name derived from the directory, so
// that an SDK finds the socket of its project's agent without being told, in the temporary
// directory, where sockets may live on any system.

#include <optional>
#include <string>
#include <string_view>

namespace qb::cli {

// "quillbrook-{}.sock" with the first 6 bytes of the SHA-1 of the canonical directory's path bytes
// as 12 lowercase hex digits, in `temp_dir` (TMPDIR's value when set, else "/tmp"). Two directories
// share a socket only when 48 bits of their digests agree.
[[nodiscard]] std::string default_socket_path(std::string_view canonical_dir, std::optional<std::string> temp_dir);
// The same in the process's temporary directory.
[[nodiscard]] std::string default_socket_path(std::string_view canonical_dir);

}  // namespace qb::cli
