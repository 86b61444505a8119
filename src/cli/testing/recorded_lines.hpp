#pragma once
// The lines an ErrorLog would print, kept for a test. Writers may be any thread; read `seen`
// directly once they are done, or take a copy with lines() while they may still write.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cli/error_log.hpp"

namespace qb::cli::test {

struct RecordedLines {
  std::mutex mu;
  std::vector<std::string> seen;  // guarded by mu while writers run

  ErrorLog log() {
    return ErrorLog([this](std::string_view line) {
      const std::lock_guard lock(mu);
      seen.emplace_back(line);
    });
  }
  std::vector<std::string> lines() {
    const std::lock_guard lock(mu);
    return seen;
  }
};

}  // namespace qb::cli::test
