#pragma once
// The agent's memory as the system sees it, for end-to-end tests that check what it gives back.

#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace qb::e2e {

// A field of /proc/<pid>/status in KiB ("VmRSS:", "VmHWM:"), or -1.
inline std::int64_t status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::strtoll(line.c_str() + field.size(), nullptr, 10);
  }
  return -1;
}

// The agent's environment: under AddressSanitizer, freed memory waits in a quarantine of 256 MiB
// before it is reused or returned, which would hide what the agent itself gives back.
inline std::map<std::string, std::optional<std::string>> small_quarantine() {
  const char* given = std::getenv("ASAN_OPTIONS");
  std::string options = given != nullptr ? given : "";
  if (!options.empty()) options += ':';
  return {{"ASAN_OPTIONS", options + "quarantine_size_mb=16"}};
}

}  // namespace qb::e2e
