#pragma once
// The pristine store of `size` console traces (console_traces.hpp) over the day before now, which
// bench_console_reads and bench_read_statements share in a scratch directory: written once by a
// child process (a 300,000-trace store takes some minutes), read by every later run.

#include <fcntl.h>
#include <unistd.h>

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

// Copies the pristine store to `file` for the agent, leaving the page cache to that copy alone: the
// copy is flushed (so that its write-back does not compete with the run's own writes), the
// pristine's pages are dropped, and the copy is read through once. Otherwise the two copies of a
// 300,000-trace store (9 GB each) shared the cache of a 24 GB machine: 5.8 GB of the agent's copy
// was in it, so its reads went to the disk at random, and the copy's write-back ran during the run.
inline void copy_store_for_agent(const std::filesystem::path& pristine, const std::filesystem::path& file) {
  std::filesystem::copy_file(pristine, file);
  const int copy = ::open(file.c_str(), O_RDONLY);
  const int source = ::open(pristine.c_str(), O_RDONLY);
  if (copy < 0 || source < 0) fail("could not open the store's copies");
  ::fsync(copy);
  ::posix_fadvise(source, 0, 0, POSIX_FADV_DONTNEED);
  std::vector<char> buffer(std::size_t{1} << 20);
  while (::read(copy, buffer.data(), buffer.size()) > 0) {
  }
  ::close(source);
  ::close(copy);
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
