// The OTLP receiver flooded: N clients each post one 64 MiB protobuf export request of single-span
// traces (some 725,000 spans each) to the real agent at once, retrying after the Retry-After of a
// 503 as exporters do. Prints the agent's peak RSS (VmHWM), its RSS 10 s after the last answer and
// 75 s after (once the assembler has forgotten the flood's traces), the traces stored, and
// what the agent said at exit (batches the writer queue dropped).
//
// While the flood runs, two probes: an SDK connection sends one small trace every 100 ms and the
// time until it is in the store is taken (polled every 5 ms); a console connection asks for
// /api/traces every 50 ms. Their p99 show whether the flood starves ordinary work.
//
// Usage: bench_otlp_flood [clients, default 4] [agent binary, default the one built beside this]
// Bounded: every retry loop stops after 5 minutes, every probe loop when the run ends.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/agent_process.hpp"
#include "bench/raw_http.hpp"
#include "bench/realistic_trace.hpp"
#include "otlp/decode/decode_request.hpp"
#include "otlp/testing/protobuf_wire.hpp"

namespace {

namespace fs = std::filesystem;
namespace wire = qb::otlp::testing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace qb::bench;

constexpr auto kRetryWindow = 5min;
constexpr int kMaxProbes = 3'000;

std::uint16_t port_after(const Agent& agent, std::string_view label) {
  const auto at = agent.banner.find(label);
  if (at == std::string::npos) fail(fmt::format("no '{}' in the banner:\n{}", label, agent.banner));
  return static_cast<std::uint16_t>(std::stoi(agent.banner.substr(at + label.size())));
}

std::string be64(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(v >> (56 - 8 * i));
  return out;
}

// One export request just under 64 MiB: one resource, one scope, single-span server traces of
// about 90 bytes each, trace and span ids unique to the client (a document's id comes from them).
std::string flood_body(std::uint64_t client, std::size_t* spans_out) {
  constexpr std::size_t kSpansBytes = qb::otlp::kMaxBodyBytes - 1024;
  std::string spans;
  spans.reserve(kSpansBytes + 256);
  std::size_t n = 0;
  const std::uint64_t start = 1733990400000000000ULL;
  while (spans.size() < kSpansBytes - 200) {
    const std::string span = wire::len_field(1, be64(0x51f100d000000000ULL | client) + be64(n + 1)) +
                             wire::len_field(2, be64(client << 40 | (n + 1))) + wire::len_field(5, "GET /api/orders") +
                             wire::varint_field(6, 2) + wire::fixed64_field(7, start + n * 1000) +
                             wire::fixed64_field(8, start + n * 1000 + 2'000'000) +
                             wire::len_field(9, wire::len_field(1, "http.method") +
                                                    wire::len_field(2, wire::len_field(1, "GET")));
    spans += wire::len_field(2, span);
    ++n;
  }
  *spans_out = n;
  const std::string resource =
      wire::len_field(1, wire::len_field(1, wire::len_field(1, "service.name") +
                                                wire::len_field(2, wire::len_field(1, "flood"))));
  std::string scope_spans = wire::len_field(1, wire::len_field(1, "flood-scope"));
  scope_spans += spans;
  spans.clear();
  spans.shrink_to_fit();
  return wire::len_field(1, resource + wire::len_field(2, scope_spans));
}

struct Posted {
  int attempts = 0;
  int refused = 0;  // 503 answers
};

// Posts the body until it is taken, waiting out each 503's Retry-After.
Posted post_until_taken(std::uint16_t port, const std::string& body) {
  Posted out;
  const auto deadline = Clock::now() + kRetryWindow;
  while (Clock::now() < deadline) {
    HttpConnection http(without_delay(connect_loopback(port)));
    send_all(http.fd(), fmt::format("POST /v1/traces HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                    "application/x-protobuf\r\nContent-Length: {}\r\n\r\n",
                                    body.size()));
    send_all(http.fd(), body);
    const HttpAnswer answer = http.read_answer_or_fail("the agent closed a connection");
    ++out.attempts;
    if (answer.head.starts_with("HTTP/1.1 200")) return out;
    if (!answer.head.starts_with("HTTP/1.1 503")) fail("OTLP answered: " + answer.head.substr(0, answer.head.find('\r')));
    ++out.refused;
    const std::string retry = answer.header("Retry-After");
    if (retry.empty()) fail("a 503 without Retry-After");
    std::this_thread::sleep_for(std::chrono::seconds(std::stoi(retry)));
  }
  fail("a body was not taken within 5 minutes");
}

double p99(std::vector<double> ms) {
  if (ms.empty()) return -1;
  std::sort(ms.begin(), ms.end());
  return ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

bool stored(sqlite3* db, const std::string& id) {
  sqlite3_stmt* stmt = nullptr;
  bool found = false;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM traces WHERE id = ?", -1, &stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    found = sqlite3_step(stmt) == SQLITE_ROW;
  }
  sqlite3_finalize(stmt);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::stoi(argv[1]) : 4;
  const std::string binary = argc > 2 ? argv[2] : QB_AGENT_BINARY;
  if (clients < 1 || clients > 16) fail("clients: 1 to 16");
  std::string pattern = (fs::temp_directory_path() / "qb-bench-flood-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
  const fs::path scratch = pattern;

  std::vector<std::string> bodies;
  std::size_t spans_per_body = 0;
  for (int c = 0; c < clients; ++c) bodies.push_back(flood_body(static_cast<std::uint64_t>(c), &spans_per_body));

  Agent agent = start_agent(binary, scratch, {"--otlp", "127.0.0.1:0", "--serve", "127.0.0.1:0"});
  const std::uint16_t otlp_port = port_after(agent, "  otlp     http://127.0.0.1:");
  const std::uint16_t console_port = port_after(agent, "  console  http://127.0.0.1:");
  const fs::path store = fs::canonical(scratch / "store") / "traces.v19.sqlite3";
  {  // raise the store's trace limit above the run (OTLP batches never set it)
    const int fd = connect_sdk(agent.socket, 10'000'000);
    ::close(fd);
  }
  const std::int64_t idle_rss = status_kib(agent.pid, "VmRSS:").value_or(-1);

  std::atomic<bool> done{false};
  std::vector<double> sdk_ms, console_ms;
  int probes_sent = 0, probes_lost = 0;
  std::thread sdk_probe([&] {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) fail("open the store");
    sqlite3_busy_timeout(db, 5000);
    const int fd = connect_sdk(agent.socket, 10'000'000);
    TraceBuilder builder;
    for (int n = 0; n < kMaxProbes && !done.load(); ++n) {
      const std::string trace = builder.build(900'000 + n);
      const std::string id = trace.substr(7, 26);
      const auto sent = Clock::now();
      send_all(fd, frame("[" + trace + "]"));
      ++probes_sent;
      while (!stored(db, id) && Clock::now() - sent < 30s) std::this_thread::sleep_for(5ms);
      if (stored(db, id)) {
        sdk_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      } else {
        ++probes_lost;
      }
      std::this_thread::sleep_until(sent + 100ms);
    }
    ::close(fd);
    sqlite3_close(db);
  });
  std::thread console_probe([&] {
    HttpConnection http(without_delay(connect_loopback(console_port)));
    for (int n = 0; n < 20 * kMaxProbes && !done.load(); ++n) {
      const auto sent = Clock::now();
      send_all(http.fd(), "GET /api/traces HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json\r\n\r\n");
      (void)http.read_answer_or_fail("the agent closed a connection");
      console_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      std::this_thread::sleep_until(sent + 50ms);
    }
  });

  const auto started = Clock::now();
  std::vector<Posted> posted(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] { posted[c] = post_until_taken(otlp_port, bodies[static_cast<std::size_t>(c)]); });
  }
  for (std::thread& t : threads) t.join();
  const double flood_s = std::chrono::duration<double>(Clock::now() - started).count();
  bodies.clear();
  std::this_thread::sleep_for(10s);
  const std::int64_t peak = status_kib(agent.pid, "VmHWM:").value_or(-1);
  const std::int64_t after = status_kib(agent.pid, "VmRSS:").value_or(-1);
  // The assembler forgets the flood's flushed traces 60 s after their last span.
  std::this_thread::sleep_for(65s);
  const std::int64_t forgotten = status_kib(agent.pid, "VmRSS:").value_or(-1);
  done = true;
  sdk_probe.join();
  console_probe.join();
  const std::int64_t traces = stored_traces(store);
  const std::string exit_text = stop_agent(agent);

  int attempts = 0, refused = 0;
  for (const Posted& p : posted) attempts += p.attempts, refused += p.refused;
  fmt::print("{} clients x one {:.1f} MiB body of {} single-span traces: all taken in {:.1f} s ({} posts, {} answered 503)\n",
             clients, static_cast<double>(qb::otlp::kMaxBodyBytes) / (1 << 20), spans_per_body, flood_s, attempts,
             refused);
  fmt::print("RSS idle {:.0f} MiB, peak (VmHWM) {:.0f} MiB, 10 s after the last answer {:.0f} MiB, 75 s after (the "
             "flood forgotten) {:.0f} MiB\n",
             idle_rss / 1024.0, peak / 1024.0, after / 1024.0, forgotten / 1024.0);
  fmt::print("traces stored {} of {} (the rest dropped by the writer queue, counted at exit)\n", traces - probes_sent,
             clients * static_cast<std::int64_t>(spans_per_body));
  fmt::print("during the flood: SDK trace stored p99 {:.1f} ms ({} probes, {} not stored within 30 s); "
             "GET /api/traces p99 {:.1f} ms ({} requests)\n",
             p99(sdk_ms), probes_sent, probes_lost, p99(console_ms), console_ms.size());
  fmt::print("at exit: {}", exit_text);

  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return 0;
}
