#pragma once
// A fresh directory under the system's temporary directory (TMPDIR, else /tmp), removed with
// everything in it when dropped. For tests and benchmarks, which each want a store directory,
// spool or socket folder of their own. An empty path() means the directory could not be made.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace qb::base {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "qb") {
    std::error_code ec;
    std::string pattern = (std::filesystem::temp_directory_path(ec) / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace qb::base
