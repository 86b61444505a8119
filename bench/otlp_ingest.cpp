// End to end through the running agent: the same 4,000 traces of 20 spans stored once from OTLP
// protobuf export requests (1,000 spans each, posted by 8 HTTP clients) and once from SDK frames
// over the unix socket (25 documents each, 8 connections), each on a fresh agent; traces stored
// per second of each, and OTLP / SDK (target at least 0.6). The SDK frames carry the very
// documents the OTLP receiver builds from those requests. OTLP holds a trace until 2 s after its
// last span by design, so a second figure leaves those 2 s out.
//
// Then a burst with the store locked by another connection, so that the writer stands still:
// both producers (SDK frames of 32 MiB and OTLP requests) send far more than the writer queue's
// byte budget, and the agent's peak RSS shows what the queue held.
//
// Usage: bench_otlp_ingest [agent binary, default the one built beside this benchmark]

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/agent_process.hpp"
#include "bench/otlp_traces.hpp"
#include "bench/raw_http.hpp"
#include "bench/realistic_trace.hpp"
#include "json/reader.hpp"
#include "otlp/assemble/span_assembler.hpp"
#include "otlp/decode/decode_request.hpp"
#include "otlp/intake/sweep.hpp"
#include "otlp/testing/protobuf_wire.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace qb::bench;

constexpr int kTraces = 4'000;
constexpr int kSpansPerTrace = 20;
constexpr int kTracesPerRequest = 50;
constexpr int kPerFrame = 25;
constexpr int kClients = 8;
constexpr std::int64_t kMaxTraces = 1'000'000;

std::uint16_t otlp_port(const Agent& agent) {
  const auto at = agent.banner.find("  otlp     http://127.0.0.1:");
  if (at == std::string::npos) fail("no OTLP address in the banner:\n" + agent.banner);
  return static_cast<std::uint16_t>(std::stoi(agent.banner.substr(at + 28)));
}

// An SDK connection that raises the store's trace limit above the run, then sends its frames.
void sdk_client(const std::string& socket, const std::vector<std::string>& frames) {
  const int fd = qb::bench::connect_sdk(socket, kMaxTraces);
  for (const std::string& f : frames) send_all(fd, f);
  ::close(fd);
}

// An OTLP exporter posting each body on one kept-alive connection.
void otlp_client(std::uint16_t port, const std::vector<const std::string*>& bodies) {
  HttpConnection http(connect_loopback(port));
  for (const std::string* body : bodies) {
    send_all(http.fd(), fmt::format("POST /v1/traces HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-protobuf\r\n"
                                    "Content-Length: {}\r\n\r\n",
                                    body->size()));
    send_all(http.fd(), *body);
    const HttpAnswer answer = http.read_answer_or_fail("no OTLP answer");
    if (answer.status != 200) fail("OTLP answered: " + answer.head.substr(0, answer.head.find('\r')));
  }
}

// Seconds from the first byte sent to the last trace stored.
double time_until_stored(const fs::path& store_file, const std::function<void()>& send) {
  const auto start = Clock::now();
  std::thread sender(send);
  for (std::int64_t n = 0; (n = stored_traces(store_file)) < kTraces;) {
    if (Clock::now() - start > 5min) fail(fmt::format("only {} of {} traces stored in 5 minutes", n, kTraces));
    std::this_thread::sleep_for(5ms);
  }
  const auto end = Clock::now();
  sender.join();
  return std::chrono::duration<double>(end - start).count();
}

template <class Item>
std::vector<std::vector<Item>> deal(const std::vector<Item>& items, int clients) {
  std::vector<std::vector<Item>> out(static_cast<std::size_t>(clients));
  for (std::size_t i = 0; i < items.size(); ++i) out[i % out.size()].push_back(items[i]);
  return out;
}

void run_all(const std::vector<std::function<void()>>& clients) {
  std::vector<std::thread> threads;
  for (const auto& c : clients) threads.emplace_back(c);
  for (std::thread& t : threads) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : QB_AGENT_BINARY;
  std::string pattern = (fs::temp_directory_path() / "qb-bench-otlp-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
  const fs::path scratch = pattern;

  // The OTLP requests, and the documents the receiver makes of them as SDK frames.
  OtlpTraceBuilder builder;
  std::vector<std::string> bodies;
  qb::otlp::SpanAssembler assembler;
  const auto t0 = qb::otlp::Instant{} + 1h;
  for (int first = 0; first < kTraces; first += kTracesPerRequest) {
    bodies.push_back(qb::otlp::testing::encode(builder.request(first, kTracesPerRequest, kSpansPerTrace)));
    qb::otlp::SpanCollector spans;
    if (!qb::otlp::decode_request({}, bodies.back(), spans)) fail("a request did not decode");
    assembler.ingest(std::move(spans).finish(), t0);
  }
  const qb::otlp::DrainedDocuments drained = assembler.drain_documents(t0 + 2s);
  std::vector<std::string_view> documents;
  for (const std::string& array : drained.arrays) {
    const auto elements = qb::json::array_elements(array);
    if (!elements) fail("the assembler wrote an array that does not parse");
    documents.insert(documents.end(), elements->begin(), elements->end());
  }
  if (documents.size() != kTraces) fail("the assembler made " + std::to_string(documents.size()) + " documents");
  std::vector<std::string> frames;
  for (std::size_t i = 0; i < documents.size(); i += kPerFrame) {
    std::string slice = "[";
    for (std::size_t k = i; k < i + kPerFrame; ++k) {
      if (k != i) slice += ',';
      slice += documents[k];
    }
    frames.push_back(frame(slice + "]"));
  }

  // SDK.
  fs::create_directories(scratch / "sdk");
  Agent sdk_agent = start_agent(binary, scratch / "sdk");
  const fs::path sdk_store = fs::canonical(scratch / "sdk" / "store") / "traces.v19.sqlite3";
  const auto sdk_frames = deal(frames, kClients);
  const double sdk = time_until_stored(sdk_store, [&] {
    std::vector<std::function<void()>> clients;
    for (const auto& f : sdk_frames) clients.emplace_back([&] { sdk_client(sdk_agent.socket, f); });
    run_all(clients);
  });
  const std::int64_t sdk_peak = status_kib(sdk_agent.pid, "VmHWM:").value_or(-1);
  (void)stop_agent(sdk_agent);

  // OTLP, after one empty SDK frame that raises the store's trace limit (OTLP batches never set it).
  fs::create_directories(scratch / "otlp");
  Agent otlp_agent = start_agent(binary, scratch / "otlp", {"--otlp", "127.0.0.1:0"});
  const std::uint16_t port = otlp_port(otlp_agent);
  sdk_client(otlp_agent.socket, {frame("[]")});
  const fs::path otlp_store = fs::canonical(scratch / "otlp" / "store") / "traces.v19.sqlite3";
  std::vector<const std::string*> body_refs;
  for (const std::string& b : bodies) body_refs.push_back(&b);
  const auto otlp_bodies = deal(body_refs, kClients);
  const double otlp = time_until_stored(otlp_store, [&] {
    std::vector<std::function<void()>> clients;
    for (const auto& b : otlp_bodies) clients.emplace_back([&] { otlp_client(port, b); });
    run_all(clients);
  });
  const std::int64_t otlp_peak = status_kib(otlp_agent.pid, "VmHWM:").value_or(-1);
  (void)stop_agent(otlp_agent);

  // The burst, with the writer held up by a lock on the store.
  fs::create_directories(scratch / "burst");
  Agent burst_agent = start_agent(binary, scratch / "burst", {"--otlp", "127.0.0.1:0"});
  const std::uint16_t burst_port = otlp_port(burst_agent);
  const fs::path burst_store = fs::canonical(scratch / "burst" / "store") / "traces.v19.sqlite3";
  sqlite3* lock = nullptr;
  if (sqlite3_open(burst_store.c_str(), &lock) != SQLITE_OK ||
      sqlite3_exec(lock, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    fail("could not lock the store");
  }
  TraceBuilder sdk_traces;
  std::string big = "[";
  for (int n = 0; big.size() < 32u * 1024 * 1024; ++n) {
    if (n != 0) big += ',';
    big += sdk_traces.build(n);
  }
  big += ']';
  const std::string big_frame = frame(big);
  constexpr int kBigFrames = 12;  // per SDK client
  std::vector<std::function<void()>> burst_clients;
  for (int c = 0; c < 4; ++c) {
    burst_clients.emplace_back([&] { sdk_client(burst_agent.socket, std::vector<std::string>(kBigFrames, big_frame)); });
  }
  for (int c = 0; c < 4; ++c) burst_clients.emplace_back([&, c] { otlp_client(burst_port, otlp_bodies[static_cast<std::size_t>(c)]); });
  const double burst_bytes = 4.0 * kBigFrames * static_cast<double>(big_frame.size()) +
                             4.0 * static_cast<double>(otlp_bodies[0].size() * bodies[0].size());
  run_all(burst_clients);
  std::this_thread::sleep_for(3s);  // the sweep flushes the OTLP traces into the queue too
  const std::int64_t burst_peak = status_kib(burst_agent.pid, "VmHWM:").value_or(-1);
  sqlite3_exec(lock, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(lock);
  const std::string burst_exit = stop_agent(burst_agent);

  const double sdk_rate = kTraces / sdk, otlp_rate = kTraces / otlp;
  const double otlp_busy = kTraces / std::max(otlp - 2.0, 0.001);
  fmt::print("{} traces of {} spans: {} OTLP requests ({:.1f} MB of protobuf), {} SDK frames; {} clients each\n",
             kTraces, kSpansPerTrace, bodies.size(), static_cast<double>(body_refs.size() * bodies[0].size()) / 1e6,
             frames.size(), kClients);
  fmt::print("SDK frames:    {:>7.0f} traces/s ({:.2f} s); peak RSS {:.1f} MB\n", sdk_rate, sdk, sdk_peak / 1024.0);
  fmt::print("OTLP requests: {:>7.0f} traces/s ({:.2f} s), {:.0f} traces/s without the 2 s quiet wait; peak RSS {:.1f} MB\n",
             otlp_rate, otlp, otlp_busy, otlp_peak / 1024.0);
  fmt::print("ratio OTLP/SDK {:.2f} over the run, {:.2f} without the quiet wait (target >= 0.6)\n", otlp_rate / sdk_rate,
             otlp_busy / sdk_rate);
  fmt::print("burst with the writer stopped: {:.0f} MB sent (SDK frames of 32 MiB and OTLP requests), "
             "peak RSS {:.1f} MB (queue budget 512 MiB)\n  at exit: {}",
             burst_bytes / 1e6, burst_peak / 1024.0, burst_exit);

  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return 0;
}
