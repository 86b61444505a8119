#pragma once
// The console UI's files, compiled into the program by the build (embed_files.cmake over the UI's
// build folder): one entry per file, sorted by name in byte order. The table is empty when no UI
// was built; the console's pages then answer that the UI is not installed.

#include <cstdint>
#include <span>
#include <string_view>

namespace qb::console {

struct EmbeddedFile {
  std::string_view name;    // relative to the UI's root, "/" between folders
  std::string_view bytes;   // the file as built; lives as long as the program
  std::string_view sha256;  // lowercase hex, recorded by the build; no answer uses it
  std::int64_t mtime = 0;   // seconds since the epoch, recorded by the build; no answer uses it
};

// The program's table.
[[nodiscard]] std::span<const EmbeddedFile> console_files();

}  // namespace qb::console
