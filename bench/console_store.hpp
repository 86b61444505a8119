#pragma once
// The pristine store of `size` console traces (console_traces.hpp) over the day before now, which
// bench_console_reads and bench_read_statements share in a scratch directory: written once by a
// child process (a 300,000-trace store takes some minutes), read by every later run.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bench/agent_process.hpp"
#include "bench/console_traces.hpp"
#include "bench/read_store.hpp"

namespace qb::bench {

// `dir`/pristine.sqlite3, written first (with `dir` emptied, and `dir`/store made for the agent)
// unless it holds `size` traces already.
inline std::filesystem::path console_store(const std::filesystem::path& dir, int size) {
  constexpr std::int64_t kDay = 24LL * 3600 * 1'000'000;
  const std::filesystem::path pristine = dir / "pristine.sqlite3";
  if (stored_traces(pristine) == size) return pristine;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "store");
  const auto began = std::chrono::steady_clock::now();
  const std::int64_t end = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  ConsoleTraces traces;
  if (!fill_store_apart(pristine, size, [&](int n) { return traces.build(n, size, end, kDay); })) {
    fail("could not write the store");
  }
  std::printf("  (store of %d traces written in %.0f s)\n", size,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  return pristine;
}

// The store sizes a console benchmark runs at: its second argument, comma-separated, or 2,000,
// 100,000 and 300,000.
inline std::vector<int> console_sizes(int argc, char** argv) {
  if (argc <= 2) return {2'000, 100'000, 300'000};
  std::vector<int> sizes;
  for (std::string_view rest = argv[2]; !rest.empty();) {
    const std::size_t comma = rest.find(',');
    sizes.push_back(std::stoi(std::string(rest.substr(0, comma))));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return sizes;
}

}  // namespace qb::bench
