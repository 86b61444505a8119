#pragma once
// What the read benchmarks share: a store written as the writer thread writes it, in a child
// process; the baseline's bare SQLite statements; and the timing of a call.

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "analysis/analyze.hpp"
#include "protocol/decode_batch.hpp"
#include "store/sql_value.hpp"
#include "store/write/batch_writer.hpp"
#include "store/write/store_file.hpp"

namespace qb::bench {

namespace fs = std::filesystem;

// Fills a fresh store with `count` traces (trace_json(0) to trace_json(count - 1), in that order)
// in batches of 500, analysed as the writer thread does; the trace limit is raised to `count`.
inline bool fill_store(const fs::path& file, int count, const std::function<std::string(int)>& trace_json) {
  constexpr int kBatch = 500;
  auto store = store::open_store(file);
  if (!store) {
    std::fprintf(stderr, "open_store: %s\n", store.error().text().c_str());
    return false;
  }
  store->set_max_traces(static_cast<std::uint64_t>(count));
  for (int first = 0; first < count; first += kBatch) {
    std::string payload = "[";
    for (int n = first; n < std::min(count, first + kBatch); ++n) {
      if (n != first) payload += ',';
      payload += trace_json(n);
    }
    payload += ']';
    auto batch = protocol::decode_batch(payload);
    if (!batch) {
      std::fprintf(stderr, "decode_batch: %s\n", batch.error().message.c_str());
      return false;
    }
    for (auto& trace : *batch) analysis::analyze_trace(trace, protocol::Thresholds{});
    if (auto written = store::write_batch(*store, *batch); !written) {
      std::fprintf(stderr, "write_batch: %s\n", written.error().text().c_str());
      return false;
    }
  }
  return true;
}

// fill_store in a child process. Writing the store leaves a process with hundreds of MB of freed
// heap, and reads measured after it would never pay for fresh memory, which a read in a leaner
// process may pay: a page fault per 4 KiB, costly on virtual machines (SQLite's default 2 MB page
// cache alone is some 10 ms a read there, unless the heap keeps freed memory as the agent's does).
inline bool fill_store_apart(const fs::path& file, int count, const std::function<std::string(int)>& trace_json) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    return false;
  }
  if (child == 0) _exit(fill_store(file, count, trace_json) ? 0 : 1);
  int status = 0;
  if (waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The baseline's connection: opened as a reader opens one, with SQLite's default settings
// otherwise. Each statement is prepared, bound, stepped to its end and finalized; every column of
// every row is read as SQLite gives it and nothing is converted.
class BareConnection {
 public:
  explicit BareConnection(const fs::path& file) {
    sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
    sqlite3_busy_timeout(db_, 5000);
  }
  BareConnection(const BareConnection&) = delete;
  BareConnection& operator=(const BareConnection&) = delete;
  ~BareConnection() { sqlite3_close_v2(db_); }

  // Runs the statement; returns the number of rows, and the first `keep` columns of every row as
  // text in `kept` (for the statements that a read runs with values from an earlier one).
  int run(const std::string& sql, const std::vector<store::SqlValue>& params, int keep = 0,
          std::vector<std::vector<std::string>>* kept = nullptr) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "baseline: %s\n  in %s\n", sqlite3_errmsg(db_), sql.c_str());
      return -1;
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
      const int index = static_cast<int>(i) + 1;
      if (const auto* n = std::get_if<std::int64_t>(&params[i])) sqlite3_bind_int64(stmt, index, *n);
      if (const auto* d = std::get_if<double>(&params[i])) sqlite3_bind_double(stmt, index, *d);
      if (const auto* t = std::get_if<std::string>(&params[i])) {
        sqlite3_bind_text(stmt, index, t->data(), static_cast<int>(t->size()), SQLITE_TRANSIENT);
      }
    }
    int rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      ++rows;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        if (sqlite3_column_type(stmt, c) == SQLITE_TEXT)
          bytes_ += static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
      }
      if (kept != nullptr) {
        std::vector<std::string>& row = kept->emplace_back();
        for (int c = 0; c < keep; ++c) {
          const unsigned char* text = sqlite3_column_text(stmt, c);
          row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "",
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)));
        }
      }
    }
    sqlite3_finalize(stmt);
    return rows;
  }
  [[nodiscard]] std::size_t bytes() const { return bytes_; }  // keeps the column reads observable

 private:
  sqlite3* db_ = nullptr;
  std::size_t bytes_ = 0;
};

// A statement of one bare connection: for the baselines of reads that run one.
inline int bare_select(const fs::path& file, const std::string& sql, const std::vector<store::SqlValue>& params,
                       std::vector<std::string>* first_column = nullptr) {
  BareConnection db(file);
  std::vector<std::vector<std::string>> kept;
  const int rows = db.run(sql, params, first_column != nullptr ? 1 : 0, first_column != nullptr ? &kept : nullptr);
  if (first_column != nullptr) {
    for (auto& row : kept) first_column->push_back(std::move(row[0]));
  }
  return db.bytes() == static_cast<std::size_t>(-1) ? -1 : rows;
}

// The directory for a benchmark's scratch stores, created: the first argument, else `name` in the
// system's temporary directory.
inline fs::path scratch_directory(int argc, char** argv, std::string_view name) {
  const fs::path directory = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / name;
  fs::create_directories(directory);
  return directory;
}

// Removes the stores in `directory`, unless QB_BENCH_KEEP is set (to look at them afterwards).
inline void remove_scratch_stores(const fs::path& directory, std::initializer_list<std::string_view> stores) {
  if (std::getenv("QB_BENCH_KEEP") != nullptr) return;
  for (std::string_view store : stores) fs::remove_all(directory / store);
}

// Milliseconds per call, the median of `runs` timed calls after one untimed warm-up call.
inline double ms_per_call(int runs, const std::function<void()>& call) {
  using Clock = std::chrono::steady_clock;
  call();
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    const auto begin = Clock::now();
    call();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Milliseconds per call of a read and of its floor: the medians of `runs` timed calls each, the two
// taken in turn (the first of each pair changing every time, so that neither warms the caches for
// the other) after one untimed call of each: both see the same moments of a shared, loaded machine.
inline std::pair<double, double> ms_per_call_paired(int runs, const std::function<void()>& read,
                                                    const std::function<void()>& floor) {
  using Clock = std::chrono::steady_clock;
  read();
  floor();
  std::vector<double> read_times;
  std::vector<double> floor_times;
  for (int i = 0; i < runs; ++i) {
    using Timed = std::pair<const std::function<void()>*, std::vector<double>*>;
    const Timed timed_read{&read, &read_times};
    const Timed timed_floor{&floor, &floor_times};
    for (auto [call, times] : i % 2 == 0 ? std::array{timed_read, timed_floor} : std::array{timed_floor, timed_read}) {
      const auto begin = Clock::now();
      (*call)();
      times->push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    }
  }
  std::sort(read_times.begin(), read_times.end());
  std::sort(floor_times.begin(), floor_times.end());
  return {read_times[read_times.size() / 2], floor_times[floor_times.size() / 2]};
}

}  // namespace qb::bench
