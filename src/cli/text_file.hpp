#pragma once
// Writing a small file whole: the address files and the recorded traces.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qb::cli {

// Creates the file (mode 0666 less the umask) or replaces its contents with `text`. On failure the
// error is the system's message with its number, "Permission denied (os error 13)"; the file may
// then hold part of the text.
[[nodiscard]] std::expected<void, std::string> write_text_file(const std::filesystem::path& path,
                                                               std::string_view text);

// "Permission denied (os error 13)": how the agent prints an error of the operating system.
[[nodiscard]] std::string os_error_text(const std::error_code& ec);

}  // namespace qb::cli
