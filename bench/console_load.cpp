// The console under load: the real agent with --serve, 2,000 realistic traces stored through its
// SDK socket, then 16 keep-alive connections of our own load generator sending GET requests for
// 10 s per route (/api/traces, /api/traces/{id}, /api/endpoints, /api/issues, /api/counts and a
// console file): requests per second, p50 and p99. The baseline, in the same run: a minimal Beast
// server in this process answering a fixed 200 with the same bytes as the console file (the
// floor). Targets: the console file at least 0.8 of the floor; /api/traces p99 under 20 ms.
//
// Then the agent's RSS while hostile connections hold it: 1,000 idle, 1,000 that sent 8 KiB of a
// request head and stopped, 100 that sent 1 MB of one (the head limit is 1 MiB).
//
// Then SDK ingest (20,000 traces, 8 connections, 25 per frame) into a fresh agent with an idle
// console, and into another while the 16 connections keep loading its console with every route in
// turn: the ratio loaded / idle (target at least 0.8).
//
// Usage: bench_console_load [seconds per route, default 10] [agent binary]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/agent_process.hpp"
#include "bench/raw_http.hpp"
#include "bench/realistic_trace.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qb::bench::fail;

constexpr int kConnections = 16;
constexpr int kSeedTraces = 2'000;
constexpr int kIngestTraces = 20'000;
constexpr int kIngestClients = 8;
constexpr int kPerFrame = 25;
constexpr std::int64_t kMaxTraces = 1'000'000;

// ---- the load generator: one thread and one kept-alive connection each ----

struct Load {
  std::uint64_t requests = 0;
  double seconds = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  std::map<int, std::uint64_t> statuses;
  [[nodiscard]] double rate() const { return requests / seconds; }
};

// kConnections connections, each sending the targets in turn (from its own offset) until the
// deadline or until `stop` is set.
Load run_load(const std::string& host_port, const std::vector<std::string>& targets, double seconds,
              const std::atomic<bool>* stop = nullptr) {
  std::vector<std::vector<double>> latencies(kConnections);
  std::vector<std::map<int, std::uint64_t>> statuses(kConnections);
  const auto started = Clock::now();
  const auto deadline = started + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < kConnections; ++c) {
    threads.emplace_back([&, c] {
      qb::bench::ConsoleConnection connection(host_port);
      for (std::size_t i = static_cast<std::size_t>(c); Clock::now() < deadline && !(stop && stop->load()); ++i) {
        const auto sent = Clock::now();
        const qb::bench::HttpAnswer answer = connection.get(targets[i % targets.size()]);
        latencies[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        ++statuses[c][answer.status];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  Load load;
  load.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::vector<double> all;
  for (int c = 0; c < kConnections; ++c) {
    all.insert(all.end(), latencies[c].begin(), latencies[c].end());
    for (const auto& [status, n] : statuses[c]) load.statuses[status] += n;
  }
  load.requests = all.size();
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    load.p50_ms = all[all.size() / 2];
    load.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return load;
}

// ---- the floor: a minimal Beast server with a fixed answer ----

asio::awaitable<void> floor_session(beast::tcp_stream stream, std::shared_ptr<const bhttp::response<bhttp::string_body>> res) {
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request<bhttp::string_body> req;
    auto [rec, nr] = co_await bhttp::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    auto [wec, nw] = co_await bhttp::async_write(stream, *res, asio::as_tuple(asio::use_awaitable));
    if (wec) break;
  }
}

asio::awaitable<void> floor_accept(asio::ip::tcp::acceptor acceptor,
                                   std::shared_ptr<const bhttp::response<bhttp::string_body>> res) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::ip::tcp::no_delay nodelay(true);
    socket.set_option(nodelay, ec);
    asio::co_spawn(acceptor.get_executor(), floor_session(beast::tcp_stream(std::move(socket)), res), asio::detached);
  }
}

class FloorServer {
 public:
  FloorServer(std::string body, std::string content_type) {
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(bhttp::status::ok, 11);
    res->set(bhttp::field::content_type, content_type);
    res->body() = std::move(body);
    res->prepare_payload();
    asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    address_ = fmt::format("127.0.0.1:{}", acceptor.local_endpoint().port());
    asio::co_spawn(io_, floor_accept(std::move(acceptor), std::move(res)), asio::detached);
    // As many I/O threads as the agent runs.
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~FloorServer() {
    io_.stop();
    for (std::thread& t : threads_) t.join();
  }
  [[nodiscard]] const std::string& address() const { return address_; }

 private:
  asio::io_context io_;
  std::string address_;
  std::vector<std::thread> threads_;
};

// ---- SDK traffic ----

std::vector<std::string> payloads_of(int first, int count) {
  qb::bench::TraceBuilder builder;
  std::vector<std::string> payloads;
  for (int at = first; at < first + count; at += kPerFrame) {
    std::string payload = "[";
    for (int n = at; n < at + kPerFrame; ++n) {
      if (n != at) payload += ',';
      payload += builder.build(n);
    }
    payloads.push_back(payload + "]");
  }
  return payloads;
}

// Sends the payloads over `clients` SDK connections (payload i on connection i % clients) and
// waits until the store holds `expected` traces; the seconds that took.
double ingest(const qb::bench::Agent& agent, const fs::path& store_file, const std::vector<std::string>& payloads,
              int clients, std::int64_t expected) {
  const auto started = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      const int fd = qb::bench::connect_unix(agent.socket);
      qb::bench::send_all(fd, fmt::format("{{\"protocol\":1,\"max_traces\":{}}}\n", kMaxTraces));
      char answer[64];
      if (::recv(fd, answer, sizeof answer, 0) <= 0) fail("no handshake answer");
      for (std::size_t i = static_cast<std::size_t>(c); i < payloads.size(); i += static_cast<std::size_t>(clients)) {
        qb::bench::send_all(fd, qb::bench::frame(payloads[i]));
      }
      ::close(fd);
    });
  }
  while (qb::bench::stored_traces(store_file) < expected) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (Clock::now() - started > std::chrono::minutes(5)) fail("the agent did not store every trace in 5 minutes");
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  for (std::thread& t : threads) t.join();
  return seconds;
}

// The agent with its console's "127.0.0.1:PORT", read from the banner.
struct ServedAgent : qb::bench::Agent {
  std::string console;
};

// A fresh agent with its console, seeded with the same 2,000 traces.
ServedAgent seeded_agent(const std::string& binary, const fs::path& dir, fs::path& store_file) {
  fs::create_directories(dir);
  ServedAgent agent{qb::bench::start_agent(binary, dir, {"--otlp", "off", "--serve", "127.0.0.1:0"}), {}};
  constexpr std::string_view kLabel = "  console  http://";
  const auto at = agent.banner.find(kLabel);
  if (at == std::string::npos) fail("no console address in the banner:\n" + agent.banner);
  agent.console = agent.banner.substr(at + kLabel.size(), agent.banner.find('/', at + kLabel.size()) - at - kLabel.size());
  store_file = fs::canonical(dir / "store") / "traces.v19.sqlite3";
  (void)ingest(agent, store_file, payloads_of(0, kSeedTraces), 1, kSeedTraces);
  return agent;
}

std::string statuses_text(const Load& load) {
  std::string text;
  for (const auto& [status, n] : load.statuses) text += fmt::format("{}{}×{}", text.empty() ? "" : " ", n, status);
  return text;
}

// Opens `count` connections to the console and sends each `head_bytes` of a request head that
// never ends; the sockets stay open until the returned object is dropped.
struct OpenConnections {
  std::vector<int> fds;
  ~OpenConnections() {
    for (const int fd : fds) ::close(fd);
  }
};
void open_connections(OpenConnections& open, const std::string& host_port, int count, std::size_t head_bytes) {
  const std::string head = "GET /api/traces?q=" + std::string(head_bytes, 'a');
  for (int i = 0; i < count; ++i) {
    const int fd = qb::bench::connect_to(host_port);
    open.fds.push_back(fd);
    if (head_bytes > 0) qb::bench::send_all(fd, std::string_view(head).substr(0, head_bytes));
  }
}

// The agent's memory while hostile connections hold it: idle ones, and ones in the middle of a
// long request head (the server keeps what it has read of a head, up to its 1 MiB limit).
void hostile_connections(const ServedAgent& agent) {
  const auto rss_mb = [&] { return qb::bench::status_kib(agent.pid, "VmRSS:").value_or(-1) / 1024.0; };
  const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); };
  settle();
  fmt::print("agent RSS: {:.1f} MB after the loads", rss_mb());
  {
    OpenConnections open;
    open_connections(open, agent.console, 1000, 0);
    settle();
    fmt::print(", {:.1f} MB with 1,000 idle connections", rss_mb());
    open_connections(open, agent.console, 1000, 8 * 1024);
    settle();
    fmt::print(", {:.1f} MB with 1,000 more 8 KiB into a head", rss_mb());
    open_connections(open, agent.console, 100, 1000 * 1000);
    settle();
    fmt::print(", {:.1f} MB with 100 more 1 MB into a head", rss_mb());
    const qb::bench::HttpAnswer still = qb::bench::ConsoleConnection(agent.console).get("/api/traces?limit=1");
    fmt::print(" (GET /api/traces meanwhile: {})", still.status);
  }
  settle();
  fmt::print(", {:.1f} MB once they closed\n", rss_mb());
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  const std::string binary = argc > 2 ? argv[2] : QB_AGENT_BINARY;
  std::string pattern = (fs::temp_directory_path() / "qb-bench-console-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
  const fs::path scratch = pattern;

  fs::path store_file;
  ServedAgent agent = seeded_agent(binary, scratch / "routes", store_file);
  const std::string trace_id = fmt::format("01JB{:022X}", 1000);  // as the trace builder names trace 1000
  // The console file: the widget script when a UI is embedded; otherwise the page's "not installed" answer.
  const std::string file_target = "/widget.min.js";
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"/api/traces", "/api/traces"},
      {"/api/traces/{id}", "/api/traces/" + trace_id},
      {"/api/endpoints", "/api/endpoints"},
      {"/api/issues", "/api/issues"},
      {"/api/counts", "/api/counts"},
      {"console file", file_target},
  };

  fmt::print("{} stored traces, {} connections, {:.0f} s per route; the machine is shared, so compare ratios\n",
             kSeedTraces, kConnections, seconds);
  qb::bench::ConsoleConnection probe(agent.console);
  Load file_load;
  for (const auto& [name, target] : routes) {
    const qb::bench::HttpAnswer first = probe.get(target);
    const Load load = run_load(agent.console, {target}, seconds);
    fmt::print("{:<18} {:>8.0f} req/s  p50 {:>6.2f} ms  p99 {:>6.2f} ms  ({} bytes; {})\n", name, load.rate(),
               load.p50_ms, load.p99_ms, first.body.size(), statuses_text(load));
    if (target == file_target) file_load = load;
  }
  const qb::bench::HttpAnswer file = probe.get(file_target);
  {
    FloorServer floor(file.body, "text/javascript");
    const Load load = run_load(floor.address(), {file_target}, seconds);
    fmt::print("{:<18} {:>8.0f} req/s  p50 {:>6.2f} ms  p99 {:>6.2f} ms  (the same {} bytes)\n", "floor (Beast)",
               load.rate(), load.p50_ms, load.p99_ms, file.body.size());
    fmt::print("console file / floor: {:.2f} (target >= 0.8)\n", file_load.rate() / load.rate());
  }
  hostile_connections(agent);
  (void)qb::bench::stop_agent(agent);

  // Ingest into a fresh agent with an idle console, then into another while its console is loaded.
  const std::vector<std::string> payloads = payloads_of(kSeedTraces, kIngestTraces);
  fs::path idle_file;
  ServedAgent idle = seeded_agent(binary, scratch / "idle", idle_file);
  const double idle_seconds = ingest(idle, idle_file, payloads, kIngestClients, kSeedTraces + kIngestTraces);
  (void)qb::bench::stop_agent(idle);

  fs::path loaded_file;
  ServedAgent loaded = seeded_agent(binary, scratch / "loaded", loaded_file);
  std::vector<std::string> targets;
  for (const auto& [name, target] : routes) targets.push_back(target);
  std::atomic<bool> stop{false};
  Load during;
  std::thread load_thread([&] { during = run_load(loaded.console, targets, 600, &stop); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the load is running
  const double loaded_seconds = ingest(loaded, loaded_file, payloads, kIngestClients, kSeedTraces + kIngestTraces);
  stop = true;
  load_thread.join();
  const auto peak_kib = qb::bench::status_kib(loaded.pid, "VmHWM:").value_or(-1);
  (void)qb::bench::stop_agent(loaded);

  const double idle_rate = kIngestTraces / idle_seconds;
  const double loaded_rate = kIngestTraces / loaded_seconds;
  fmt::print("SDK ingest, console idle:   {:>7.0f} traces/s\n", idle_rate);
  fmt::print("SDK ingest, console loaded: {:>7.0f} traces/s while serving {:.0f} req/s (p99 {:.2f} ms; {})\n",
             loaded_rate, during.rate(), during.p99_ms, statuses_text(during));
  fmt::print("ingest loaded / idle: {:.2f} (target >= 0.8); agent's peak RSS {:.1f} MB\n", loaded_rate / idle_rate,
             peak_kib / 1024.0);

  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return 0;
}
