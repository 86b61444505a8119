// The agent under connection abuse: 1,000 connections, each holding a 900 KiB request head that
// never ends (under the 1 MiB head limit), first on the console port, then on the OTLP port of a
// fresh agent: its RSS before, its peak (VmHWM) while they are held, and its RSS for 5 s after they
// close. While they hold the console port, 20,000 traces go in through the SDK socket (8
// connections) and 4 keep-alive clients load /api/traces: the ingest rate and the p99. The
// baseline, in the same run: a fresh agent doing the same without the abuse. Loopback only; every
// loop is bounded in count and time.
//
// Usage: bench_connection_abuse [agent binary] [connections, default 1000] [head KiB, default 900]

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/agent_process.hpp"
#include "bench/raw_http.hpp"
#include "bench/realistic_trace.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qb::bench::fail;

constexpr int kIngestTraces = 20'000;
constexpr int kIngestClients = 8;
constexpr int kPerFrame = 25;
constexpr int kReaders = 4;

std::uint16_t port_of(const std::string& banner, std::string_view label) {
  const auto at = banner.find(label);
  if (at == std::string::npos) fail(fmt::format("no '{}' in the banner:\n{}", label, banner));
  return static_cast<std::uint16_t>(std::stoi(banner.substr(at + label.size())));
}

double rss_mib(pid_t pid, std::string_view field = "VmRSS:") {
  return qb::bench::status_kib(pid, field).value_or(-1) / 1024.0;
}

int connect_with_timeouts(std::uint16_t port) {
  const int fd = qb::bench::connect_loopback(port);
  const timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return qb::bench::without_delay(fd);
}

// `count` connections each sending `head_bytes` of a head that never ends; a connection the agent
// refuses or closes stops sending. The sockets stay open until closed by the caller.
std::vector<int> hold_heads(std::uint16_t port, int count, std::size_t head_bytes, bool otlp) {
  std::string head = otlp ? "POST /v1/traces HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " : "GET /api/traces?q=";
  head.resize(head_bytes, 'a');
  std::vector<int> fds;
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  for (int i = 0; i < count && Clock::now() < deadline; ++i) {
    const int fd = connect_with_timeouts(port);
    fds.push_back(fd);
    for (std::string_view rest = head; !rest.empty();) {
      const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  return fds;
}

// GET `target` on a kept-alive connection; the status, or 0 when the connection failed.
class Client {
 public:
  explicit Client(std::uint16_t port) : http_(connect_with_timeouts(port)) {}
  int get(const std::string& target) {
    if (!http_.send(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", target))) return 0;
    const auto answer = http_.read_answer();
    return answer ? answer->status : 0;
  }

 private:
  qb::bench::HttpConnection http_;
};

struct Traffic {
  double ingest_per_s = 0;
  double p99_ms = 0;
  std::uint64_t reads = 0, failed = 0;
};

// 20,000 traces through the SDK socket while kReaders clients load /api/traces until they are in.
Traffic traffic(const qb::bench::Agent& agent, std::uint16_t console, const fs::path& store_file) {
  qb::bench::TraceBuilder builder;
  std::vector<std::string> payloads;
  for (int at = 0; at < kIngestTraces; at += kPerFrame) {
    std::string payload = "[";
    for (int n = at; n < at + kPerFrame; ++n) payload += (n == at ? "" : ",") + builder.build(n);
    payloads.push_back(payload + "]");
  }
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> latencies(kReaders);
  std::atomic<std::uint64_t> failed{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      Client client(console);
      while (!stop) {
        const auto sent = Clock::now();
        if (client.get("/api/traces") != 200) {
          ++failed;
          return;
        }
        latencies[r].push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      }
    });
  }
  const auto started = Clock::now();
  std::vector<std::thread> senders;
  for (int c = 0; c < kIngestClients; ++c) {
    senders.emplace_back([&, c] {
      const int fd = qb::bench::connect_sdk(agent.socket, 1'000'000);
      for (std::size_t i = static_cast<std::size_t>(c); i < payloads.size(); i += kIngestClients) {
        qb::bench::send_all(fd, qb::bench::frame(payloads[i]));
      }
      ::close(fd);
    });
  }
  while (qb::bench::stored_traces(store_file) < kIngestTraces) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (Clock::now() - started > std::chrono::minutes(3)) fail("the traces were not stored in 3 minutes");
  }
  Traffic out;
  out.ingest_per_s = kIngestTraces / std::chrono::duration<double>(Clock::now() - started).count();
  stop = true;
  for (std::thread& t : senders) t.join();
  for (std::thread& t : readers) t.join();
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  out.reads = all.size();
  out.failed = failed;
  if (!all.empty()) out.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return out;
}

struct Fresh {
  qb::bench::Agent agent;
  std::uint16_t console = 0, otlp = 0;
  fs::path store_file;
};

Fresh fresh_agent(const std::string& binary, const fs::path& dir) {
  fs::create_directories(dir);
  Fresh fresh{qb::bench::start_agent(binary, dir, {"--serve", "127.0.0.1:0", "--otlp", "127.0.0.1:0"})};
  fresh.console = port_of(fresh.agent.banner, "  console  http://127.0.0.1:");
  fresh.otlp = port_of(fresh.agent.banner, "  otlp     http://127.0.0.1:");
  fresh.store_file = dir / "store" / "traces.v19.sqlite3";
  return fresh;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : QB_AGENT_BINARY;
  const int connections = argc > 2 ? std::atoi(argv[2]) : 1000;
  const std::size_t head_bytes = (argc > 3 ? std::stoul(argv[3]) : 900) * 1024;
  std::string pattern = (fs::temp_directory_path() / "qb-bench-abuse-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
  const fs::path scratch = pattern;

  {
    Fresh quiet = fresh_agent(binary, scratch / "quiet");
    const Traffic t = traffic(quiet.agent, quiet.console, quiet.store_file);
    fmt::print("no abuse:      SDK ingest {:>7.0f} traces/s, /api/traces p99 {:>7.2f} ms ({} reads)\n",
               t.ingest_per_s, t.p99_ms, t.reads);
    (void)qb::bench::stop_agent(quiet.agent);
  }
  for (const bool otlp : {false, true}) {
    Fresh fresh = fresh_agent(binary, scratch / (otlp ? "otlp" : "console"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double before = rss_mib(fresh.agent.pid);
    const auto started = Clock::now();
    std::vector<int> held = hold_heads(otlp ? fresh.otlp : fresh.console, connections, head_bytes, otlp);
    const double open_s = std::chrono::duration<double>(Clock::now() - started).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto normal_sent = Clock::now();
    const int normal = Client(fresh.console).get("/api/traces?limit=1");
    const double normal_ms = std::chrono::duration<double, std::milli>(Clock::now() - normal_sent).count();
    fmt::print("{:<8} port: {} connections x {} KiB heads opened in {:.1f} s; RSS {:.0f} MiB before, {:.0f} MiB held; "
               "a normal GET meanwhile: {} in {:.1f} ms\n",
               otlp ? "OTLP" : "console", held.size(), head_bytes / 1024, open_s, before, rss_mib(fresh.agent.pid),
               normal, normal_ms);
    const double held_peak = rss_mib(fresh.agent.pid, "VmHWM:");  // before the traffic below adds its own
    if (!otlp) {
      const Traffic t = traffic(fresh.agent, fresh.console, fresh.store_file);
      fmt::print("under abuse:   SDK ingest {:>7.0f} traces/s, /api/traces p99 {:>7.2f} ms ({} reads, {} failed)\n",
                 t.ingest_per_s, t.p99_ms, t.reads, t.failed);
    }
    const double peak = rss_mib(fresh.agent.pid, "VmHWM:");
    const double before_close = rss_mib(fresh.agent.pid);
    for (const int fd : held) ::close(fd);
    const auto closed = Clock::now();
    double at_1s = -1, at_5s = -1;
    while (Clock::now() - closed < std::chrono::seconds(5)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (at_1s < 0 && Clock::now() - closed >= std::chrono::seconds(1)) at_1s = rss_mib(fresh.agent.pid);
    }
    at_5s = rss_mib(fresh.agent.pid);
    fmt::print("{:<8} port: RSS peak {:.0f} MiB while the heads are held (target < 512), {:.0f} MiB with the traffic; "
               "{:.0f} MiB before close, {:.0f} MiB 1 s after, {:.0f} MiB 5 s after (target < baseline + 128 = {:.0f})\n",
               otlp ? "OTLP" : "console", held_peak, peak, before_close, at_1s, at_5s, before + 128);
    (void)qb::bench::stop_agent(fresh.agent);
  }
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return 0;
}
