// End to end, one deep trace beside an application's usual ones: the real agent gets a trace whose
// 10,000 spans form one chain (each span the parent of the next, bench/span_tree.hpp) on one SDK
// connection, while another SDK connection sends a realistic 50-span trace every 20 ms, one per
// frame. Figures: the time from sending the chain to its being stored (target under 0.5 s), and
// the latency (sent to stored) of the other SDK's traces while the chain is in the writer, beside
// the baseline measured in the same run on the same agent: the latency of the same traces with
// nothing else sent. Stored means readable from the store file, as the console reads it; the store
// is polled every millisecond.
//
// Usage: bench_deep_trace_ingest [agent binary, default the one built beside this benchmark]
//                                [--spans N, default 10000] [--shape chain|cycle|flat|...]

#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/agent_process.hpp"
#include "bench/realistic_trace.hpp"
#include "bench/span_tree.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qb::bench::fail;

constexpr auto kSmallEvery = std::chrono::milliseconds(20);
constexpr int kBaselineTraces = 50;

// When each trace id was first seen in the store, from a thread that polls its new rows.
class StoreWatch {
 public:
  explicit StoreWatch(fs::path file) : file_(std::move(file)), thread_([this] { run(); }) {}
  ~StoreWatch() {
    stop_ = true;
    thread_.join();
  }
  // The moment the id was first seen, or none yet.
  std::optional<Clock::time_point> seen(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = seen_.find(id);
    return it == seen_.end() ? std::nullopt : std::optional(it->second);
  }

 private:
  void run() {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) fail("open the store");
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT rowid, id FROM traces WHERE rowid > ?1", -1, &stmt, nullptr) != SQLITE_OK) {
      fail("prepare the store poll");
    }
    std::int64_t last = 0;
    while (!stop_) {
      sqlite3_bind_int64(stmt, 1, last);
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        last = std::max<std::int64_t>(last, sqlite3_column_int64(stmt, 0));
        std::string id(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
        std::lock_guard lock(mutex_);
        seen_.emplace(std::move(id), Clock::now());
      }
      sqlite3_reset(stmt);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }

  fs::path file_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<std::string, Clock::time_point> seen_;
  std::thread thread_;
};

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

struct Latencies {
  std::vector<double> sorted_ms;
  int lost = 0;  // not stored within the time allowed (a full writer queue drops frames)
};

// Waits until every id is stored, or until `give_up`, and gives each stored one's latency.
Latencies latencies(StoreWatch& watch, const std::vector<std::pair<std::string, Clock::time_point>>& sent,
                    Clock::time_point give_up) {
  Latencies out;
  for (const auto& [id, at] : sent) {
    std::optional<Clock::time_point> stored;
    while (!(stored = watch.seen(id)) && Clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (stored) {
      out.sorted_ms.push_back(1000 * seconds_between(at, *stored));
    } else {
      ++out.lost;
    }
  }
  std::sort(out.sorted_ms.begin(), out.sorted_ms.end());
  return out;
}

std::string describe(const Latencies& l) {
  const std::vector<double>& ms = l.sorted_ms;
  std::string out = ms.empty() ? "none stored"
                               : fmt::format("{} traces, median {:.1f} ms, 90th percentile {:.1f} ms, max {:.1f} ms",
                                             ms.size(), ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back());
  if (l.lost > 0) out += fmt::format(", {} never stored", l.lost);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary = QB_AGENT_BINARY;
  long spans = 10'000;
  qb::bench::Shape shape = qb::bench::Shape::kChain;
  for (int a = 1; a < argc; ++a) {
    const std::string_view arg = argv[a];
    if (arg == "--spans" && a + 1 < argc) {
      spans = std::atol(argv[++a]);
    } else if (arg == "--shape" && a + 1 < argc) {
      const std::string_view wanted = argv[++a];
      for (qb::bench::Shape s : qb::bench::kShapes) {
        if (qb::bench::name_of(s) == wanted) shape = s;
      }
    } else {
      binary = arg;
    }
  }
  std::string pattern = (fs::temp_directory_path() / "qb-bench-deep-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
  const fs::path scratch = pattern;

  qb::bench::Agent agent = qb::bench::start_agent(binary, scratch);
  const fs::path store_file = fs::canonical(scratch / "store") / "traces.v19.sqlite3";
  const int small = qb::bench::connect_sdk(agent.socket, 1'000'000);
  const int deep = qb::bench::connect_sdk(agent.socket, 1'000'000);
  StoreWatch watch(store_file);

  qb::bench::TraceBuilder builder;
  int next_small = 1;  // TraceBuilder's id 0 is the deep trace's
  auto send_small = [&] {
    const int n = next_small++;
    const std::string text = builder.build(n);
    const std::string id = fmt::format("01JB{:022X}", n);
    qb::bench::send_all(small, qb::bench::frame("[" + text + "]"));
    return std::pair{id, Clock::now()};
  };

  // Baseline: the small traces alone.
  std::vector<std::pair<std::string, Clock::time_point>> alone;
  for (int i = 0; i < kBaselineTraces; ++i) {
    alone.push_back(send_small());
    std::this_thread::sleep_for(kSmallEvery);
  }
  const Latencies baseline = latencies(watch, alone, Clock::now() + std::chrono::seconds(10));

  // The deep trace, with the small ones going on beside it until it is stored.
  const std::string deep_text = qb::bench::build_trace(shape, spans);
  const std::string deep_frame = qb::bench::frame("[" + deep_text + "]");
  const std::string deep_id = "01JB0000000000000000000000";
  const auto deep_sent = Clock::now();
  std::thread sender([&] { qb::bench::send_all(deep, deep_frame); });
  std::vector<std::pair<std::string, Clock::time_point>> beside;
  std::optional<Clock::time_point> deep_stored;
  const auto give_up = deep_sent + std::chrono::minutes(2);
  while (!(deep_stored = watch.seen(deep_id)) && Clock::now() < give_up) {
    beside.push_back(send_small());
    std::this_thread::sleep_for(kSmallEvery);
  }
  sender.join();
  const Latencies during = latencies(watch, beside, Clock::now() + std::chrono::seconds(10));

  ::close(small);
  ::close(deep);
  const std::string exit_lines = qb::bench::stop_agent(agent);
  std::error_code ignored;
  fs::remove_all(scratch, ignored);

  const std::string stored_after =
      deep_stored ? fmt::format("{:.3f} s", seconds_between(deep_sent, *deep_stored)) : std::string("not in 2 minutes");
  fmt::print("{} trace of {} spans ({:.1f} MB): stored {} after it was sent (target < 0.5 s)\n",
             qb::bench::name_of(shape), spans, deep_frame.size() / 1e6, stored_after);
  fmt::print("other SDK's traces, alone (baseline): {}\n", describe(baseline));
  fmt::print("other SDK's traces, beside it:        {}\n", describe(during));
  if (!during.sorted_ms.empty() && !baseline.sorted_ms.empty()) {
    const auto median = [](const Latencies& l) { return l.sorted_ms[l.sorted_ms.size() / 2]; };
    fmt::print("ratio of medians beside / alone: {:.2f}\n", median(during) / median(baseline));
  }
  fmt::print("at exit: {}", exit_lines);
  return 0;
}
