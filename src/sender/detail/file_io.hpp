#pragma once
// Whole-file reads and writes for spool files, with the system's error for the message.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace qb::sender::detail {

// The whole file. A directory, a missing file or a failed read is an error.
[[nodiscard]] std::expected<std::string, std::error_code> read_file(const std::filesystem::path& file);

// Creates or truncates the file and writes all bytes. On error the file may hold part of them.
[[nodiscard]] std::expected<void, std::error_code> write_file(const std::filesystem::path& file, std::string_view bytes);

}  // namespace qb::sender::detail
