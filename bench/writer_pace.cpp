// The writer's pace while the console reads: the real agent (Release) on a store of N realistic
// traces (bench/console_traces.hpp), pinned to two cores as on a small machine, fed by five SDK
// connections at 250 traces a second in all (frames of 5 traces) and by an OpenTelemetry exporter
// (5 traces a second, retrying a 503 after its Retry-After as exporters do), while three clients
// read the console's heaviest routes back to back (QB_BENCH_READERS clients, default 3). Optionally,
// reads of another process that hold the log (QB_BENCH_HOLDERS connections, default 2, each holding
// a read transaction for QB_BENCH_HOLD_MS, then letting go for 50 ms, started evenly apart: 250 ms
// is how long a console read's statement may last, seconds are reads that outlast the log's
// checkpoint), and a SIGSTOP of the agent (QB_BENCH_STOP seconds, a third into the run).
//
// Every 10 s it prints the traces sent and stored, the writer's lag (how long ago the oldest SDK
// frame not yet stored was sent) and the -wal file's size; at the end the frames the agent dropped
// (its exit line), the OTLP traces answered 200 and those stored, the 503s, the peak -wal and RSS,
// the longest lag, and the console reads' medians. Targets: no frame dropped, every OTLP trace
// answered 200 stored, the -wal at most 256 MiB, a lag of seconds rather than tens of them.
//
// Usage: bench_writer_pace [scratch directory] [traces, default 100000] [seconds, default 90]
// Environment: QB_AGENT (binary), QB_BENCH_CPUS (the agent's cores, default "0,1"; "" for all),
// QB_BENCH_READERS, QB_BENCH_HOLDERS, QB_BENCH_HOLD_MS (default 0: none), QB_BENCH_STOP (default 0),
// QB_BENCH_KEEP (keeps the store written, 3 GB at 100,000 traces, for the next run: it takes minutes).

#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/agent_process.hpp"
#include "bench/console_store.hpp"
#include "bench/console_traces.hpp"
#include "bench/otlp_traces.hpp"
#include "bench/raw_http.hpp"
#include "bench/read_store.hpp"
#include "otlp/testing/protobuf_wire.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using qb::bench::fail;

constexpr std::int64_t kDay = 24LL * 3600 * 1'000'000;
constexpr int kSdkConnections = 5;
constexpr int kTracesPerSecond = 250;
constexpr int kTracesPerFrame = 5;
constexpr int kOtlpTracesPerRequest = 5;
constexpr int kOtlpSpansPerTrace = 10;
// Above anything the run writes: the store grows, as a store does through a busy day.
constexpr std::int64_t kMaxTraces = 10'000'000;

std::int64_t now_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::int64_t env_int(const char* name, std::int64_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::stoll(value) : fallback;
}

// A short-lived read of the store, as the benchmark's own monitor makes it: one statement, no
// transaction kept.
class Probe {
 public:
  explicit Probe(const fs::path& file) {
    sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_busy_timeout(db_, 5000);
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  ~Probe() { sqlite3_close_v2(db_); }

  std::int64_t scalar(const std::string& sql, const std::string& text = {}) {
    sqlite3_stmt* stmt = nullptr;
    std::int64_t value = -1;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      if (!text.empty()) sqlite3_bind_text(stmt, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(stmt) == SQLITE_ROW) value = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
    return value;
  }

 private:
  sqlite3* db_ = nullptr;
};

// What the SDK connections sent: the first trace id of each frame with its time, oldest first,
// until the monitor finds it stored.
struct Sent {
  std::mutex mu;
  std::deque<std::pair<Clock::time_point, std::string>> frames;  // guarded by mu
  std::atomic<std::int64_t> traces{0};
};

// One SDK connection: `per_second` traces a second in frames of kTracesPerFrame, from trace `first`.
// A frame that could not go out on time (the agent stopped) goes as soon as it can, with those
// after it, as an SDK's own queue sends its backlog.
void sdk_connection(const std::string& socket, int first, int per_second, const std::atomic<bool>& stop, Sent& sent) {
  const int fd = qb::bench::connect_sdk(socket, kMaxTraces);
  qb::bench::ConsoleTraces traces;
  const auto period = std::chrono::microseconds(1'000'000 * kTracesPerFrame / per_second);
  auto due = Clock::now();
  for (int n = first; !stop.load(); n += kTracesPerFrame) {
    std::string payload = "[";
    for (int i = 0; i < kTracesPerFrame; ++i) {
      if (i != 0) payload += ',';
      payload += traces.build(n + i, 1, now_micros(), 0);
    }
    payload += ']';
    const std::string id = fmt::format("01JB{:022X}", n);
    qb::bench::send_all(fd, qb::bench::frame(payload));
    {
      const std::lock_guard lock(sent.mu);
      sent.frames.emplace_back(Clock::now(), id);
    }
    sent.traces += kTracesPerFrame;
    due += period;
    std::this_thread::sleep_until(due);
  }
  ::close(fd);
}

struct OtlpCounts {
  std::atomic<std::int64_t> accepted{0};  // traces in requests answered 200
  std::atomic<std::int64_t> busy{0};      // 503 answers
  std::atomic<std::int64_t> other{0};     // any other answer
};

// An exporter: a request of kOtlpTracesPerRequest traces every second; a 503 is sent again after
// its Retry-After (the next request waits meanwhile, as a batch span processor's export does).
void otlp_exporter(std::uint16_t port, const std::atomic<bool>& stop, OtlpCounts& counts) {
  qb::bench::OtlpTraceBuilder builder;
  auto due = Clock::now();
  for (int first = 0; !stop.load(); first += kOtlpTracesPerRequest) {
    const std::string body = qb::otlp::testing::encode(builder.request(first, kOtlpTracesPerRequest, kOtlpSpansPerTrace));
    const std::string request = fmt::format(
        "POST /v1/traces HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/x-protobuf\r\n"
        "Content-Length: {}\r\n\r\n",
        port, body.size()) + body;
    for (;;) {
      qb::bench::HttpConnection http(qb::bench::without_delay(qb::bench::connect_loopback(port)));
      if (!http.send(request)) fail("the OTLP endpoint closed the connection");
      const qb::bench::HttpAnswer answer = http.read_answer_or_fail("no OTLP answer");
      if (answer.status == 200) {
        counts.accepted += kOtlpTracesPerRequest;
        break;
      }
      if (answer.status != 503) {
        ++counts.other;
        break;
      }
      ++counts.busy;
      const std::string after = answer.header("retry-after");
      std::this_thread::sleep_for(std::chrono::seconds(after.empty() ? 1 : std::stoi(after)));
      if (stop.load()) return;
    }
    due += 1s;
    std::this_thread::sleep_until(due);
  }
}

// The console's heaviest reads, back to back.
const std::vector<std::string> kReadTargets = {
    "/api/calls?system=sql", "/api/calls/summary?system=sql", "/api/issues", "/api/traces/overview",
    "/api/services",         "/api/counts",                   "/api/values",
};

struct ReadTimes {
  std::mutex mu;
  std::map<std::string, std::vector<double>> ms;  // guarded by mu
  std::atomic<std::int64_t> failed{0};
};

void console_reader(const std::string& console, int offset, const std::atomic<bool>& stop, ReadTimes& times) {
  qb::bench::ConsoleConnection connection(console);
  for (std::size_t i = static_cast<std::size_t>(offset); !stop.load(); ++i) {
    const std::string& target = kReadTargets[i % kReadTargets.size()];
    const auto began = Clock::now();
    const qb::bench::HttpAnswer answer = connection.get(target);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    if (answer.status != 200) ++times.failed;
    const std::lock_guard lock(times.mu);
    times.ms[target].push_back(ms);
  }
}

// Another process's reads: a read transaction held `hold`, then 50 ms without one.
void long_reader(const fs::path& file, std::chrono::milliseconds hold, std::chrono::milliseconds delay,
                 const std::atomic<bool>& stop) {
  std::this_thread::sleep_for(delay);
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_busy_timeout(db, 5000);
  while (!stop.load()) {
    sqlite3_exec(db, "BEGIN; SELECT count(*) FROM meta;", nullptr, nullptr, nullptr);
    for (auto until = Clock::now() + hold; Clock::now() < until && !stop.load();) std::this_thread::sleep_for(10ms);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    std::this_thread::sleep_for(50ms);
  }
  sqlite3_close_v2(db);
}

// Runs `spawn` with this process's cores narrowed to `cpus` ("0,1"), so that the child and its
// threads keep to them; this process gets its own cores back after.
template <class F>
auto on_cores(const std::string& cpus, F spawn) {
  cpu_set_t before;
  sched_getaffinity(0, sizeof before, &before);
  if (!cpus.empty()) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (std::string_view rest = cpus; !rest.empty();) {
      const std::size_t comma = rest.find(',');
      CPU_SET(std::stoi(std::string(rest.substr(0, comma))), &set);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    sched_setaffinity(0, sizeof set, &set);
  }
  auto result = spawn();
  sched_setaffinity(0, sizeof before, &before);
  return result;
}

std::int64_t file_size_or_zero(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path scratch = qb::bench::scratch_directory(argc, argv, "qb-writer-pace");
  const int size = argc > 2 ? std::stoi(argv[2]) : 100'000;
  const int seconds = argc > 3 ? std::stoi(argv[3]) : 90;
  const char* binary = std::getenv("QB_AGENT") != nullptr ? std::getenv("QB_AGENT") : QB_AGENT_BINARY;
  const std::string cpus = std::getenv("QB_BENCH_CPUS") != nullptr ? std::getenv("QB_BENCH_CPUS") : "0,1";
  const auto hold = std::chrono::milliseconds(env_int("QB_BENCH_HOLD_MS", 0));
  const int holders = static_cast<int>(env_int("QB_BENCH_HOLDERS", 2));
  const int console_readers = static_cast<int>(env_int("QB_BENCH_READERS", 3));
  const int stop_seconds = static_cast<int>(env_int("QB_BENCH_STOP", 0));

  const fs::path dir = scratch / fmt::format("pace-{}", size);
  const fs::path file = dir / "store" / "traces.v19.sqlite3";
  const fs::path log = file.string() + "-wal";
  const fs::path pristine = dir / "pristine.sqlite3";
  if (qb::bench::stored_traces(pristine) != size) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    const auto began = Clock::now();
    const std::int64_t end = now_micros();
    qb::bench::ConsoleTraces traces;
    if (!qb::bench::fill_store_apart(pristine, size, [&](int n) { return traces.build(n, size, end, kDay); })) {
      fail("could not write the store");
    }
    std::printf("(store of %d traces written in %.0f s)\n", size, seconds_since(began));
  }
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
  fs::create_directories(file.parent_path());
  qb::bench::copy_store_for_agent(pristine, file);
  std::printf("== %d traces (%.2f GB), %d s, agent on cores \"%s\", %d console readers, %d reads held %lld ms, "
              "SIGSTOP %d s\n",
              size, fs::file_size(file) / 1e9, seconds, cpus.c_str(), console_readers, hold.count() > 0 ? holders : 0,
              static_cast<long long>(hold.count()), stop_seconds);
  std::fflush(stdout);

  qb::bench::Agent agent = on_cores(cpus, [&] {
    return qb::bench::start_agent(binary, dir, {"--otlp", "127.0.0.1:0", "--serve", "127.0.0.1:0"});
  });
  constexpr std::string_view kConsole = "  console  http://";
  const auto at = agent.banner.find(kConsole);
  if (at == std::string::npos) fail("no console address in the banner:\n" + agent.banner);
  const std::string console =
      agent.banner.substr(at + kConsole.size(), agent.banner.find('/', at + kConsole.size()) - at - kConsole.size());
  const auto otlp_at = agent.banner.find("  otlp     http://127.0.0.1:");
  if (otlp_at == std::string::npos) fail("no OTLP address in the banner:\n" + agent.banner);
  const auto otlp_port = static_cast<std::uint16_t>(std::stoi(agent.banner.substr(otlp_at + 28)));

  std::atomic<bool> stop_load{false};
  std::atomic<bool> stop_readers{false};
  Sent sent;
  OtlpCounts otlp;
  ReadTimes reads;
  std::vector<std::thread> load;
  for (int c = 0; c < kSdkConnections; ++c) {
    load.emplace_back(sdk_connection, agent.socket, 1'000'000'000 + c * 100'000'000,
                      kTracesPerSecond / kSdkConnections, std::cref(stop_load), std::ref(sent));
  }
  load.emplace_back(otlp_exporter, otlp_port, std::cref(stop_load), std::ref(otlp));
  std::vector<std::thread> readers;
  for (int r = 0; r < console_readers; ++r) {
    readers.emplace_back(console_reader, console, r * 2, std::cref(stop_readers), std::ref(reads));
  }
  if (hold.count() > 0) {
    for (int r = 0; r < holders; ++r) {
      readers.emplace_back(long_reader, file, hold, hold * r / holders, std::cref(stop_readers));
    }
  }

  // The monitor: the writer's lag, the log's size, the agent's memory; SIGSTOP a third into the run.
  Probe probe(file);
  const auto began = Clock::now();
  double worst_lag = 0;
  std::int64_t peak_log = 0;
  bool stopped_once = stop_seconds == 0;
  auto next_line = began + 10s;
  const auto measure_lag = [&] {
    const std::lock_guard lock(sent.mu);
    while (!sent.frames.empty() &&
           probe.scalar("SELECT count(*) FROM traces WHERE id = ?1", sent.frames.front().second) == 1) {
      sent.frames.pop_front();
    }
    return sent.frames.empty() ? 0.0 : std::chrono::duration<double>(Clock::now() - sent.frames.front().first).count();
  };
  while (seconds_since(began) < seconds) {
    std::this_thread::sleep_for(250ms);
    peak_log = std::max(peak_log, file_size_or_zero(log));
    if (!stopped_once && seconds_since(began) > seconds / 3.0) {
      stopped_once = true;
      std::printf("   SIGSTOP for %d s\n", stop_seconds);
      ::kill(agent.pid, SIGSTOP);
      for (int i = 0; i < stop_seconds * 4; ++i) {
        std::this_thread::sleep_for(250ms);
        peak_log = std::max(peak_log, file_size_or_zero(log));
      }
      ::kill(agent.pid, SIGCONT);
    }
    const double lag = measure_lag();
    worst_lag = std::max(worst_lag, lag);
    if (Clock::now() >= next_line) {
      next_line += 10s;
      std::printf("  %4.0f s  sent %7lld  stored %9lld  lag %5.1f s  -wal %6.1f MiB  RSS %5lld MiB\n",
                  seconds_since(began), static_cast<long long>(sent.traces.load()),
                  static_cast<long long>(probe.scalar("SELECT count(*) FROM traces")), lag,
                  file_size_or_zero(log) / 1048576.0,
                  static_cast<long long>(qb::bench::status_kib(agent.pid, "VmRSS:").value_or(0) / 1024));
      std::fflush(stdout);
    }
  }
  stop_load = true;
  for (std::thread& t : load) t.join();
  // What was sent is stored within a while unless it was dropped: wait for the lag to end (OTLP
  // traces are held 2 s after their last span), while the readers go on.
  const auto settle = Clock::now();
  while (seconds_since(settle) < 120 && measure_lag() > 0) std::this_thread::sleep_for(250ms);
  std::this_thread::sleep_for(4s);
  stop_readers = true;
  for (std::thread& t : readers) t.join();
  const std::int64_t otlp_stored = probe.scalar("SELECT count(*) FROM traces WHERE service = 'shop-web'");
  const std::int64_t peak_rss = qb::bench::status_kib(agent.pid, "VmHWM:").value_or(0);
  const std::string said = qb::bench::stop_agent(agent);

  std::printf("  SDK traces sent %lld, frames not stored after 120 s: %zu\n", static_cast<long long>(sent.traces.load()),
              sent.frames.size());
  const auto written_at = said.find("traces written");
  std::printf("  agent: %s\n", written_at == std::string::npos ? "(no counts)"
                                                                : said.substr(said.rfind('\n', written_at) + 1,
                                                                              said.find('\n', written_at) -
                                                                                  said.rfind('\n', written_at) - 1)
                                                                      .c_str());
  std::printf("  OTLP traces answered 200: %lld, stored: %lld, 503 answers: %lld, other answers: %lld\n",
              static_cast<long long>(otlp.accepted.load()), static_cast<long long>(otlp_stored),
              static_cast<long long>(otlp.busy.load()), static_cast<long long>(otlp.other.load()));
  std::printf("  longest lag %.1f s, peak -wal %.1f MiB, peak RSS %lld MiB, failed reads %lld\n", worst_lag,
              peak_log / 1048576.0, static_cast<long long>(peak_rss / 1024),
              static_cast<long long>(reads.failed.load()));
  std::printf("  %-32s %8s %8s %6s\n", "console read", "p50 ms", "max ms", "reads");
  for (auto& [target, ms] : reads.ms) {
    std::sort(ms.begin(), ms.end());
    std::printf("  %-32s %8.0f %8.0f %6zu\n", target.c_str(), ms[ms.size() / 2], ms.back(), ms.size());
  }
  if (std::getenv("QB_BENCH_KEEP") == nullptr) fs::remove_all(dir);
  return 0;
}
