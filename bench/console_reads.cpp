// The console's refresh on a growing store: every read the console makes when it refreshes a page
// with no search text, timed over HTTP against the real agent (Release) on stores of 2,000, 100,000
// and 300,000 realistic traces (bench/console_traces.hpp: about 50 spans, 20 calls and 10 logs per
// request), first alone and then while an SDK writes 250 traces a second (with the store's limit
// at its size, as an SDK's hello sets it, so rotation keeps the size). Each route prints its median
// and p99 in milliseconds beside the plainest SQL that answers the same question, run through bare
// sqlite3 calls on the same file (for most routes the statements the read ran before it was made
// quick). Targets at 100,000 traces, alone: under 500 ms at the median for the counts, the lists,
// overviews, issues and services; under 1 s for the calls and their summary; at 300,000 within 3x
// the 100,000 figure.
//
// While writes go on, the benchmark samples the agent's write-ahead log and resident memory every
// 100 ms and prints their peaks, and the traces the agent dropped (its exit line). Then a harsher
// pass: SDKs send at QB_BENCH_HARSH_RATE traces a second (default 780: what the writer keeps alone
// on this machine at 300,000 traces, on average over five minutes; over ten minutes it keeps 750,
// and at 780 drops a hundred frames near their end; it writes some 1,000 a second between
// rotations, and 500 to 600 while one deletes a tenth of the store) while
// QB_BENCH_HARSH_READERS clients (default 3) read every route back to back for
// QB_BENCH_HARSH_SECONDS (default 60), optionally with the agent stopped by SIGSTOP for
// QB_BENCH_HARSH_STOP seconds halfway (default 0: what SDKs send meanwhile comes in at once after it,
// and at the writer's own pace the writer never catches up with it, so the queue keeps it, some
// 80 KB a frame of 5 traces, for the rest of the run): the longest read of each route, the writer's
// pace every 10 s, the log's and memory's peaks and the drops. Targets at 300,000 traces: the log at
// most 256 MiB, resident memory at most 256 MiB, nothing dropped.
//
// The stores are written once by a child process and kept between runs when QB_BENCH_KEEP is set
// (a 300,000-trace store takes some minutes to write and about 10 GB).
//
// Usage: bench_console_reads [scratch directory] [sizes, default 2000,100000,300000] [runs, default 20]
//        QB_BENCH_HARSH_SECONDS=0 leaves the harsh pass out

#include <poll.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/agent_process.hpp"
#include "bench/console_store.hpp"
#include "bench/console_traces.hpp"
#include "bench/raw_http.hpp"
#include "bench/read_store.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qb::bench::fail;

constexpr int kWritesPerSecond = 250;
constexpr int kTracesPerFrame = 25;

std::int64_t now_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One read of the console's refresh and the plain statements that answer its question.
struct Route {
  const char* what;
  std::string target;
  std::vector<std::string> plain;
};

// Every route, or those whose name holds one of the comma-separated texts of QB_BENCH_ROUTES.
std::vector<Route> all_routes();
std::vector<Route> routes() {
  std::vector<Route> chosen = all_routes();
  const char* only = std::getenv("QB_BENCH_ROUTES");
  if (only == nullptr) return chosen;
  std::erase_if(chosen, [only](const Route& route) {
    for (std::string_view rest = only; !rest.empty();) {
      const std::size_t comma = rest.find(',');
      if (std::string_view(route.what).find(rest.substr(0, comma)) != std::string_view::npos) return false;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return true;
  });
  return chosen;
}

std::vector<Route> all_routes() {
  return {
      {"counts", "/api/counts",
       {"SELECT kind, COUNT(*) FROM issues GROUP BY kind", "SELECT kind, COUNT(*) FROM traces GROUP BY kind",
        "SELECT COUNT(*) FROM traces WHERE kind = 'http' AND name LIKE 'GraphQL %'",
        "SELECT DISTINCT system, family FROM calls"}},
      {"search values", "/api/values",
       {"SELECT DISTINCT route FROM traces WHERE route != '' ORDER BY 1", "SELECT DISTINCT logger FROM logs ORDER BY 1",
        "SELECT DISTINCT target FROM calls WHERE system = 'sql' ORDER BY 1",
        "SELECT DISTINCT system, target FROM calls WHERE target != '' ORDER BY 1, 2",
        "SELECT DISTINCT system, op FROM calls WHERE op != '' ORDER BY 1, 2",
        "SELECT DISTINCT name FROM traces WHERE kind = 'task' ORDER BY 1",
        "SELECT DISTINCT name FROM traces WHERE kind = 'command' ORDER BY 1",
        "SELECT DISTINCT name FROM traces WHERE kind = 'rpc' ORDER BY 1",
        "SELECT DISTINCT json_extract(attrs, '$.\"task.queue\"') FROM traces WHERE kind = 'task' ORDER BY 1",
        "SELECT DISTINCT json_each.key FROM logs, json_each(logs.attrs) WHERE json_each.key LIKE 'extra.%'"}},
      {"services (apps)", "/api/services?q=kind%3Aapp",
       {"SELECT service, COUNT(*), SUM(duration), MAX(start) FROM traces GROUP BY service"}},
      {"services", "/api/services",
       {"SELECT service, peer, direction, COUNT(DISTINCT trace_id), SUM(calls) FROM peers GROUP BY service, peer, "
        "direction",
        "SELECT service, COUNT(*), SUM(duration), MAX(start) FROM traces GROUP BY service",
        "SELECT caller.service, callee.service, COUNT(*) FROM links JOIN traces callee ON callee.id = links.trace_id "
        "JOIN traces caller ON caller.id = links.linked_trace WHERE links.kind = 'called_by' GROUP BY 1, 2"}},
      {"endpoints", "/api/endpoints",
       {"SELECT method, route, COUNT(*), SUM(duration) FROM traces WHERE kind = 'http' GROUP BY method, route"}},
      {"endpoints overview", "/api/traces/overview?q=kind%3Ahttp&group=endpoint",
       {"SELECT start, duration, status, http_status, method, route FROM traces WHERE kind = 'http' ORDER BY start"}},
      {"graphql", "/api/graphql",
       {"SELECT json_extract(attrs, '$.\"graphql.operation\"'), COUNT(*), SUM(duration) FROM traces WHERE kind = "
        "'http' AND name LIKE 'GraphQL %' GROUP BY 1"}},
      {"graphql overview", "/api/traces/overview?q=operation%3A*&group=operation",
       {"SELECT start, duration, status, name FROM traces WHERE kind = 'http' AND name LIKE 'GraphQL %' ORDER BY start"}},
      {"tasks", "/api/tasks", {"SELECT name, COUNT(*), SUM(duration) FROM traces WHERE kind = 'task' GROUP BY name"}},
      {"tasks overview", "/api/traces/overview?q=kind%3Atask&group=operation",
       {"SELECT start, duration, status, name FROM traces WHERE kind = 'task' ORDER BY start"}},
      {"websockets", "/api/websockets",
       {"SELECT name, COUNT(*), SUM(duration) FROM traces WHERE kind = 'websocket' GROUP BY name"}},
      {"jobs", "/api/jobs", {"SELECT name, COUNT(*), SUM(duration) FROM traces WHERE kind = 'command' GROUP BY name"}},
      {"rpc", "/api/rpc", {"SELECT name, COUNT(*), SUM(duration) FROM traces WHERE kind = 'rpc' GROUP BY name"}},
      {"issues", "/api/issues?q=kind%21%3Derror",
       {"SELECT * FROM issues WHERE kind != 'error' ORDER BY last_seen DESC LIMIT 100",
        "SELECT DISTINCT issue_traces.fingerprint, traces.method, traces.route FROM issue_traces JOIN traces ON "
        "traces.id = issue_traces.trace_id WHERE traces.route IS NOT NULL"}},
      {"errors", "/api/issues?q=kind%3Aerror",
       {"SELECT * FROM issues WHERE kind = 'error' ORDER BY last_seen DESC LIMIT 100",
        "SELECT DISTINCT issue_traces.fingerprint, traces.method, traces.route FROM issue_traces JOIN traces ON "
        "traces.id = issue_traces.trace_id JOIN issues ON issues.fingerprint = issue_traces.fingerprint WHERE "
        "issues.kind = 'error' AND traces.route IS NOT NULL"}},
      {"sql calls", "/api/calls?system=sql",
       {"SELECT key, COUNT(*), COUNT(DISTINCT trace_id), SUM(error), SUM(duration), MAX(duration), MAX(start) FROM "
        "calls WHERE system = 'sql' GROUP BY key ORDER BY 5 DESC LIMIT 100"}},
      {"sql calls summary", "/api/calls/summary?system=sql",
       {"SELECT COUNT(*), COUNT(DISTINCT trace_id), SUM(error), SUM(duration) FROM calls WHERE system = 'sql'",
        "SELECT duration FROM calls WHERE system = 'sql' ORDER BY duration"}},
      {"redis calls", "/api/calls?system=redis",
       {"SELECT key, COUNT(*), COUNT(DISTINCT trace_id), SUM(error), SUM(duration), MAX(duration), MAX(start) FROM "
        "calls WHERE system = 'redis' GROUP BY key ORDER BY 5 DESC LIMIT 100"}},
      {"redis calls summary", "/api/calls/summary?system=redis",
       {"SELECT COUNT(*), COUNT(DISTINCT trace_id), SUM(error), SUM(duration) FROM calls WHERE system = 'redis'",
        "SELECT duration FROM calls WHERE system = 'redis' ORDER BY duration"}},
      {"traces", "/api/traces", {"SELECT * FROM traces ORDER BY start DESC LIMIT 101"}},
      {"logs", "/api/logs", {"SELECT * FROM logs ORDER BY time DESC LIMIT 101"}},
      {"mails", "/api/mails", {"SELECT * FROM mails ORDER BY time DESC LIMIT 101"}},
  };
}

struct Times {
  double p50 = 0;
  double p99 = 0;
};

Times times_of(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

// `runs` timed calls after one untimed one.
Times timed(int runs, const std::function<void()>& call) {
  call();
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto begin = Clock::now();
    call();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
  }
  return times_of(std::move(ms));
}

// SDKs that send new traces at a steady pace: `connections` of them at `rate` traces a second in
// all, in frames of `per_frame`, with the store's limit at `limit`.
class SteadyWriter {
 public:
  // The connections number their traces from `first` a hundred million apart, which must stay
  // within an int.
  SteadyWriter(const std::string& socket, std::int64_t limit, int first, int rate = kWritesPerSecond,
               int connections = 1, int per_frame = kTracesPerFrame) {
    for (int c = 0; c < connections; ++c) {
      threads_.emplace_back([this, socket, limit, first, rate, connections, per_frame, c] {
        run(socket, limit, first + c * 100'000'000, rate / connections, per_frame);
      });
    }
  }
  ~SteadyWriter() {
    stop_ = true;
    for (std::thread& thread : threads_) thread.join();
  }
  [[nodiscard]] int sent() const { return sent_; }

 private:
  void run(const std::string& socket, std::int64_t limit, int first, int rate, int per_frame) {
    const int fd = qb::bench::connect_sdk(socket, limit);
    qb::bench::ConsoleTraces traces;
    auto due = Clock::now();
    for (int n = first; !stop_; n += per_frame) {
      std::string payload = "[";
      for (int i = 0; i < per_frame; ++i) {
        if (i != 0) payload += ',';
        payload += traces.build(n + i, 1, now_micros(), 0);
      }
      payload += ']';
      qb::bench::send_all(fd, qb::bench::frame(payload));
      sent_ += per_frame;
      due += std::chrono::microseconds(1'000'000LL * per_frame / std::max(rate, 1));
      std::this_thread::sleep_until(due);
    }
    ::close(fd);
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::vector<std::thread> threads_;
};

// The peaks of the agent's write-ahead log and resident memory, sampled every 100 ms.
class LoadMonitor {
 public:
  LoadMonitor(pid_t agent, fs::path wal) : thread_([this, agent, wal = std::move(wal)] { run(agent, wal); }) {}
  ~LoadMonitor() {
    stop_ = true;
    thread_.join();
  }
  [[nodiscard]] double wal_mib() const { return static_cast<double>(wal_bytes_) / (1 << 20); }
  [[nodiscard]] double rss_mib() const { return static_cast<double>(rss_kib_) / 1024; }

 private:
  void run(pid_t agent, const fs::path& wal) {
    while (!stop_) {
      std::error_code ec;
      const auto bytes = fs::file_size(wal, ec);
      if (!ec) wal_bytes_ = std::max<std::int64_t>(wal_bytes_, static_cast<std::int64_t>(bytes));
      rss_kib_ = std::max(rss_kib_.load(), qb::bench::status_kib(agent, "VmRSS:").value_or(0));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> wal_bytes_{0};
  std::atomic<std::int64_t> rss_kib_{0};
  std::thread thread_;
};

// The agent's exit line's count of dropped frames: "..., N frames dropped".
std::string dropped_in(const std::string& said) {
  const auto at = said.find(" frames dropped");
  if (at == std::string::npos) return "0 frames";
  const auto begin = said.rfind(' ', at - 1);
  return said.substr(begin + 1, at - begin - 1) + " frames";
}

struct Row {
  std::string what;
  Times alone;
  Times writing;
  Times plain;
};

void measure(const std::string& console, const fs::path& file, int runs, std::vector<Row>& rows, bool writing) {
  const std::vector<Route> all = routes();
  if (rows.empty()) {
    for (const Route& route : all) rows.push_back({route.what, {}, {}, {}});
  }
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Route& route = all[i];
    // A connection per route: on a large store the plain SQL below outlasts the console's idle
    // time-out.
    qb::bench::ConsoleConnection connection(console);
    const Times read = timed(runs, [&] {
      const qb::bench::HttpAnswer answer = connection.get(route.target);
      if (answer.status != 200) fail(fmt::format("{} answered {}: {}", route.target, answer.status, answer.body));
    });
    (writing ? rows[i].writing : rows[i].alone) = read;
    if (!writing) {
      rows[i].plain = timed(runs, [&] {
        qb::bench::BareConnection db(file);
        for (const std::string& sql : route.plain) {
          if (db.run(sql, {}) < 0) fail("plain SQL failed: " + sql);
        }
      });
    }
    std::fflush(stdout);
  }
}

// A store written by an earlier build may lack indexes the agent then adds after its start: the
// reads are timed once it says they are in place (it says when it begins within a second or two).
void wait_for_indexes(qb::bench::Agent& agent) {
  std::string said = agent.banner;
  const auto quiet_until = Clock::now() + std::chrono::seconds(2);
  for (;;) {
    const bool adding = said.find("indexes for the console to the store") != std::string::npos;
    if (said.find("indexes for the console are in place") != std::string::npos) break;
    if (!adding && Clock::now() > quiet_until) return;
    pollfd ready{agent.out, POLLIN, 0};
    if (::poll(&ready, 1, adding ? -1 : 200) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(agent.out, buffer, sizeof buffer);
    if (n <= 0) fail("the agent ended while it added indexes:\n" + said);
    said.append(buffer, static_cast<std::size_t>(n));
  }
  std::printf("  (the agent added the store's indexes first)\n");
}

// SDKs at a high pace while clients read every route back to back, with a SIGSTOP of the agent
// halfway (as a debugger or a suspended laptop would).
void harsh_pass(const qb::bench::Agent& agent, const std::string& console, const fs::path& file, int size) {
  const int seconds = std::getenv("QB_BENCH_HARSH_SECONDS") != nullptr ? std::atoi(std::getenv("QB_BENCH_HARSH_SECONDS")) : 60;
  if (seconds <= 0) return;
  const int rate = std::getenv("QB_BENCH_HARSH_RATE") != nullptr ? std::atoi(std::getenv("QB_BENCH_HARSH_RATE")) : 780;
  const int clients = std::getenv("QB_BENCH_HARSH_READERS") != nullptr ? std::atoi(std::getenv("QB_BENCH_HARSH_READERS")) : 3;
  const int stopped = std::getenv("QB_BENCH_HARSH_STOP") != nullptr ? std::atoi(std::getenv("QB_BENCH_HARSH_STOP")) : 0;
  // Every route, whatever QB_BENCH_ROUTES chose for the timed passes.
  const std::vector<Route> all = all_routes();
  std::vector<std::atomic<std::int64_t>> longest_us(all.size());
  std::atomic<int> reads{0};
  std::atomic<bool> stop{false};
  const LoadMonitor monitor(agent.pid, file.string() + "-wal");
  int sent = 0;
  std::vector<std::int64_t> paces;
  {
    // Stopped when the pass ends, not once the last reads have answered: a read may take tens of
    // seconds while the writer is behind, and frames sent meanwhile would lengthen the pass.
    std::optional<SteadyWriter> writer(std::in_place, agent.socket, size, 1'500'000'000, rate, 5, 5);
    std::vector<std::thread> readers;
    for (int r = 0; r < clients; ++r) {
      readers.emplace_back([&, r] {
        qb::bench::ConsoleConnection connection(console);
        for (std::size_t i = static_cast<std::size_t>(r) % all.size(); !stop; i = (i + 1) % all.size()) {
          const auto begin = Clock::now();
          const qb::bench::HttpAnswer answer = connection.get(all[i].target);
          if (answer.status != 200) fail(fmt::format("{} answered {}: {}", all[i].target, answer.status, answer.body));
          const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin).count();
          longest_us[i] = std::max<std::int64_t>(longest_us[i], us);
          ++reads;
        }
      });
    }
    // The writer's pace every 10 s: traces take rowids one after another, so the largest one
    // counts what was stored, pruning or not.
    std::thread pace([&] {
      sqlite3* db = nullptr;
      sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
      sqlite3_busy_timeout(db, 5000);
      const auto newest = [db] {
        sqlite3_stmt* statement = nullptr;
        std::int64_t rowid = 0;
        if (sqlite3_prepare_v2(db, "SELECT max(rowid) FROM traces", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
          rowid = sqlite3_column_int64(statement, 0);
        }
        sqlite3_finalize(statement);
        return rowid;
      };
      std::int64_t last = newest();
      for (auto next = Clock::now() + std::chrono::seconds(10); !stop; next += std::chrono::seconds(10)) {
        while (!stop && Clock::now() < next) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (stop) break;
        const std::int64_t now = newest();
        paces.push_back((now - last) / 10);
        last = now;
      }
      sqlite3_close(db);
    });
    std::this_thread::sleep_for(std::chrono::seconds(seconds / 2));
    if (stopped > 0) ::kill(agent.pid, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::seconds(stopped));
    if (stopped > 0) ::kill(agent.pid, SIGCONT);
    std::this_thread::sleep_for(std::chrono::seconds(seconds - seconds / 2));
    stop = true;
    sent = writer->sent();
    writer.reset();
    pace.join();
    for (std::thread& reader : readers) reader.join();
  }
  std::printf("  harsh pass: %d s, SDKs at %d traces/s (%d sent), %d clients reading back to back (%d reads), "
              "SIGSTOP %d s halfway\n",
              seconds + stopped, rate, sent, clients, reads.load(), stopped);
  for (std::size_t i = 0; i < all.size(); ++i) {
    std::printf("    %-22s longest %8.1f ms\n", all[i].what, static_cast<double>(longest_us[i]) / 1000);
  }
  std::printf("    stored traces/s, every 10 s: %s\n", fmt::format("{}", fmt::join(paces, " ")).c_str());
  std::printf("    log peak %.1f MiB, resident peak %.1f MiB\n", monitor.wal_mib(), monitor.rss_mib());
  std::fflush(stdout);
}

void run_size(const std::string& binary, const fs::path& scratch, int size, int runs) {
  const fs::path dir = scratch / fmt::format("console-{}", size);
  const fs::path file = dir / "store" / "traces.v19.sqlite3";
  // The store as written, kept beside the one the agent uses: the second pass adds traces (and its
  // pruning removes others), so every run starts again from this copy.
  const fs::path pristine = qb::bench::console_store(dir, size);
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
  fs::create_directories(file.parent_path());
  qb::bench::copy_store_for_agent(pristine, file);
  std::printf("== %d traces, store file %.2f GB\n", size, fs::file_size(file) / 1e9);
  std::fflush(stdout);

  qb::bench::Agent agent = qb::bench::start_agent(binary, dir, {"--otlp", "off", "--serve", "127.0.0.1:0"});
  wait_for_indexes(agent);
  constexpr std::string_view kLabel = "  console  http://";
  const auto at = agent.banner.find(kLabel);
  if (at == std::string::npos) fail("no console address in the banner:\n" + agent.banner);
  const std::string console =
      agent.banner.substr(at + kLabel.size(), agent.banner.find('/', at + kLabel.size()) - at - kLabel.size());

  std::vector<Row> rows;
  measure(console, file, runs, rows, false);
  int sent = 0;
  double wal_peak = 0;
  double rss_peak = 0;
  {
    const LoadMonitor monitor(agent.pid, file.string() + "-wal");
    // The SDKs of the day the console's reads were first timed on: five connections, frames of five.
    SteadyWriter writer(agent.socket, size, 1'000'000'000, kWritesPerSecond, 5, 5);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    measure(console, file, runs, rows, true);
    sent = writer.sent();
    wal_peak = monitor.wal_mib();
    rss_peak = monitor.rss_mib();
  }

  std::printf("  %-22s %20s %22s %20s\n", "route (ms)", "alone p50 / p99", "writing p50 / p99", "plain SQL p50 / p99");
  for (const Row& row : rows) {
    std::printf("  %-22s %9.1f / %8.1f %10.1f / %9.1f %9.1f / %8.1f\n", row.what.c_str(), row.alone.p50, row.alone.p99,
                row.writing.p50, row.writing.p99, row.plain.p50, row.plain.p99);
  }
  std::printf("  (%d traces written during the second pass; the store stays at its limit; log peak %.1f MiB, "
              "resident peak %.1f MiB)\n",
              sent, wal_peak, rss_peak);
  std::fflush(stdout);
  harsh_pass(agent, console, file, size);
  const std::string said = qb::bench::stop_agent(agent);
  std::printf("  agent at exit: %s dropped, resident high-water mark as the system counts it: see above\n",
              dropped_in(said).c_str());
  std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
  const fs::path scratch = qb::bench::scratch_directory(argc, argv, "qb-console-reads");
  const std::vector<int> sizes = qb::bench::console_sizes(argc, argv);
  const int runs = argc > 3 ? std::stoi(argv[3]) : 20;
  const char* binary = std::getenv("QB_AGENT") != nullptr ? std::getenv("QB_AGENT") : QB_AGENT_BINARY;
  for (const int size : sizes) run_size(binary, scratch, size, runs);
  if (std::getenv("QB_BENCH_KEEP") == nullptr) {
    for (const int size : sizes) fs::remove_all(scratch / fmt::format("console-{}", size));
  }
  return 0;
}
