// End-to-end ingest rate of the real agent: 8 SDK connections over the unix socket send 20,000
// realistic traces (25 per frame, so that the 1,024-batch writer queue can never overflow) as fast
// as the agent takes them, and the clock stops when the store holds them all. The baseline,
// measured in the same run on the same traces, is the store writer alone: write_batch called
// directly on a fresh store with the decoded batches. The ratio agent / writer is the figure to
// watch (target at least 0.6): it is what decoding, analysis, the queue and the sockets cost on top
// of the store. Also prints the agent's time from start to banner (target under 50 ms), its RSS
// once idle after the banner (target under 15 MB) and its peak RSS after the ingest (VmHWM,
// target under 150 MB).
//
// Two runs, each on a fresh agent: "burst", where every client sends all its frames at once, so
// the writer queue holds nearly the whole run (the sink never blocks, so peak RSS is the queued
// JSON); and "paced", where the clients keep at most 800 traces beyond what the store holds, as
// SDKs of live applications do, so peak RSS shows the agent's own working set.
//
// Usage: bench_ingest [agent binary, default the one built beside this benchmark]

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/agent_process.hpp"
#include "bench/realistic_trace.hpp"
#include "protocol/decode_batch.hpp"
#include "store/write/batch_writer.hpp"
#include "store/write/store_file.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kTraces = 20'000;
constexpr int kClients = 8;
constexpr int kPerFrame = 25;
// Above the trace count, so that rotation keeps every trace and the count tells when all arrived.
constexpr std::int64_t kMaxTraces = 1'000'000;

using qb::bench::Agent;
using qb::bench::connect_sdk;
using qb::bench::fail;
using qb::bench::frame;
using qb::bench::send_all;
using qb::bench::start_agent;
using qb::bench::status_kib;
using qb::bench::stop_agent;
using qb::bench::stored_traces;
using qb::bench::TraceBuilder;

// Traces sent and stored so far, for the paced run.
struct Progress {
  std::atomic<std::int64_t> sent{0};
  std::atomic<std::int64_t> stored{0};
};
// The paced run's bound on traces sent but not yet stored: 4 frames per client.
constexpr std::int64_t kPacedWindow = 4 * kClients * kPerFrame;

// One SDK: handshake (with a store limit above the run's traces), its frames, then close. With a
// window, waits before each frame while more than `window` traces are sent but not stored.
void run_client(const std::string& socket, const std::vector<std::string>& frames, Progress& progress,
                std::optional<std::int64_t> window) {
  const int fd = connect_sdk(socket, kMaxTraces);
  for (const std::string& f : frames) {
    while (window && progress.sent.load() - progress.stored.load() > *window) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    send_all(fd, f);
    progress.sent += kPerFrame;
  }
  ::close(fd);
}

// The baseline: write_batch alone, same batches, fresh store, decoding outside the clock.
double store_writer_rate(const std::vector<std::string>& payloads, const fs::path& dir) {
  std::vector<std::vector<qb::protocol::ReceivedTrace>> batches;
  for (const std::string& p : payloads) {
    auto decoded = qb::protocol::decode_batch(p);
    if (!decoded) fail("undecodable bench batch: " + decoded.error().message);
    batches.push_back(std::move(*decoded));
  }
  auto store = qb::store::open_store(qb::store::store_path(dir));
  if (!store) fail("open store: " + store.error().text());
  store->set_max_traces(kMaxTraces);
  const auto started = Clock::now();
  for (const auto& batch : batches) {
    if (auto written = qb::store::write_batch(*store, batch); !written) fail("write_batch: " + written.error().text());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return kTraces / seconds;
}

struct IngestRun {
  double seconds = 0;
  double banner_ms = 0;
  std::int64_t idle_kib = -1;
  std::int64_t peak_kib = -1;
  std::string exit_lines;
};

// One fresh agent in `dir`, every client's frames sent to it, the clock stopped when the store
// holds every trace.
IngestRun run_ingest(const std::string& binary, const fs::path& dir, const std::vector<std::vector<std::string>>& frames,
                     std::optional<std::int64_t> window) {
  fs::create_directories(dir);
  Agent agent = start_agent(binary, dir);
  IngestRun run;
  run.banner_ms = agent.banner_ms;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let start-up's allocations settle
  run.idle_kib = status_kib(agent.pid, "VmRSS:").value_or(-1);
  const fs::path store_file = fs::canonical(dir / "store") / "traces.v19.sqlite3";

  Progress progress;
  const auto started = Clock::now();
  std::vector<std::thread> clients;
  for (const auto& client_frames : frames) {
    clients.emplace_back(run_client, agent.socket, std::cref(client_frames), std::ref(progress), window);
  }
  while ((progress.stored = stored_traces(store_file)) < kTraces) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (Clock::now() - started > std::chrono::minutes(5)) fail("the agent did not store every trace in 5 minutes");
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  for (std::thread& t : clients) t.join();
  run.peak_kib = status_kib(agent.pid, "VmHWM:").value_or(-1);
  run.exit_lines = stop_agent(agent);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : QB_AGENT_BINARY;
  std::string pattern = (fs::temp_directory_path() / "qb-bench-ingest-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
  const fs::path scratch = pattern;

  TraceBuilder builder;
  std::vector<std::string> payloads;
  for (int first = 0; first < kTraces; first += kPerFrame) {
    std::string payload = "[";
    for (int n = first; n < first + kPerFrame; ++n) {
      if (n != first) payload += ',';
      payload += builder.build(n);
    }
    payloads.push_back(payload + "]");
  }
  std::vector<std::vector<std::string>> frames(kClients);
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    frames[i % kClients].push_back(frame(payloads[i]));
    bytes += payloads[i].size();
  }

  const IngestRun burst = run_ingest(binary, scratch / "burst", frames, std::nullopt);
  const IngestRun paced = run_ingest(binary, scratch / "paced", frames, kPacedWindow);

  // Start-up again on the paced run's store, now holding 20,000 traces: the usual case of an SDK
  // starting the agent for a project that has one.
  std::vector<double> restarts;
  for (int i = 0; i < 5; ++i) {
    Agent again = start_agent(binary, scratch / "paced");
    restarts.push_back(again.banner_ms);
    (void)stop_agent(again);
  }
  std::sort(restarts.begin(), restarts.end());

  fs::create_directories(scratch / "baseline");
  const double writer_rate = store_writer_rate(payloads, scratch / "baseline");

  fmt::print("{} traces ({:.1f} MB of JSON), {} connections, {} traces per frame\n", kTraces, bytes / 1e6, kClients,
             kPerFrame);
  fmt::print("store writer only:     {:>6.0f} traces/s\n", writer_rate);
  for (const auto& [name, run] : {std::pair{"burst", &burst}, std::pair{"paced", &paced}}) {
    const double rate = kTraces / run->seconds;
    fmt::print("agent ingest, {}:   {:>6.0f} traces/s ({:.2f} s), ratio agent/writer {:.2f} (target >= 0.6)\n", name,
               rate, run->seconds, rate / writer_rate);
    fmt::print("  start to banner {:.1f} ms (target < 50 ms), idle RSS {:.1f} MB (target < 15 MB), "
               "peak RSS {:.1f} MB (target < 150 MB)\n",
               run->banner_ms, run->idle_kib / 1024.0, run->peak_kib / 1024.0);
    fmt::print("  at exit: {}", run->exit_lines);
  }
  fmt::print("start to banner over an existing store: median {:.1f} ms of 5 (target < 50 ms)\n", restarts[2]);

  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return 0;
}
