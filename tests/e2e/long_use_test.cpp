// The real binary as a team runs it for a working day: restarted at once after a kill while
// another process holds the store, and giving its memory back once a burst of traces and console
// reads is over, and keeping it bounded while many console reads run at once.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/heap_tuning.hpp"
#include "bench/realistic_trace.hpp"
#include "e2e/agent_memory.hpp"
#include "e2e/http_client.hpp"
#include "e2e/process.hpp"
#include "e2e/running_agent.hpp"
#include "e2e/sdk_client.hpp"
#include "e2e/store_query.hpp"

namespace qb::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Frames of `per_frame` realistic traces (~50 spans and 10 logs each), numbered from `first`.
std::vector<std::string> realistic_frames(int first, int count, int per_frame) {
  bench::TraceBuilder builder;
  std::vector<std::string> frames;
  for (int n = first; n < first + count; n += per_frame) {
    std::string payload = "[";
    for (int i = n; i < std::min(n + per_frame, first + count); ++i) {
      if (i != n) payload += ',';
      payload += builder.build(i);
    }
    frames.push_back(payload + "]");
  }
  return frames;
}

// Holds the store file's lock from another connection, as a process folding a large log back into
// the store does, for `how_long`; the lock is taken once the constructor returns.
class StoreHolder {
 public:
  StoreHolder(const fs::path& file, std::chrono::milliseconds how_long) {
    std::promise<std::string> taken;
    auto result = taken.get_future();
    thread_ = std::jthread([file, how_long, taken = std::move(taken)]() mutable {
      sqlite3* db = nullptr;
      sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
      sqlite3_busy_timeout(db, 5000);
      // Exclusive locking: the whole file is this connection's, readers included, until it closes.
      char* error = nullptr;
      const int rc = sqlite3_exec(db, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; SELECT count(*) FROM traces;",
                                  nullptr, nullptr, &error);
      taken.set_value(rc == SQLITE_OK ? "" : (error != nullptr ? error : "failed"));
      sqlite3_free(error);
      std::this_thread::sleep_for(how_long);
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close(db);
    });
    error_ = result.get();
  }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  std::jthread thread_;  // joined when the holder goes
  std::string error_;
};

TEST(LongUse, RestartsAtOnceAfterAKillWhileAnotherProcessHoldsTheStore) {
  const TempDir tmp;
  std::vector<std::string> stored;
  fs::path store_file;
  {
    RunningAgent agent(tmp);
    send_frames(agent.address(), realistic_frames(0, 300, 25));
    store_file = agent.store_file();
    ASSERT_TRUE(eventually([&] { return query(store_file, "SELECT count(*) FROM traces") == std::vector<std::string>{"300"}; }));
    stored = query(store_file, "SELECT id FROM traces ORDER BY id");
    agent.process().signal(SIGKILL);
    ASSERT_EQ(agent.process().wait_for(10s), 128 + SIGKILL);
  }
  ASSERT_TRUE(fs::exists(fs::path(store_file.string() + "-wal"))) << "the kill left the log unfolded";

  // Longer than one open waits for a busy store (5 s): before the wait at start-up, the agent gave
  // up with "database is locked" and stayed down.
  std::optional<StoreHolder> holder(std::in_place, store_file, 8000ms);
  ASSERT_EQ(holder->error(), "");
  RunningAgent again(tmp);
  const auto banner_or_end = [&] {
    return again.process().out().find("Ctrl-C stops it") != std::string::npos ||
           again.process().wait_for(0ms).has_value();
  };
  ASSERT_TRUE(eventually(banner_or_end, 40s));
  holder.reset();
  ASSERT_NE(again.process().out().find("Ctrl-C stops it"), std::string::npos) << again.process().err();
  EXPECT_EQ(again.process().err(), "quillbrook-agent: waiting for the store (another process holds it)\n");
  EXPECT_EQ(query(store_file, "SELECT id FROM traces ORDER BY id"), stored);

  again.banner();
  again.process().signal(SIGTERM);
  EXPECT_EQ(again.process().wait_for(30s), 0) << again.process().err();
}

// What the console asks on a refresh and when a user opens the heavier pages.
constexpr const char* kConsoleReads[] = {
    "/api/counts",        "/api/traces?limit=50", "/api/traces/overview?q=kind:http", "/api/issues",
    "/api/services",      "/api/endpoints",       "/api/calls?system=sql",            "/api/calls/summary?system=sql",
    "/api/logs?limit=50", "/api/search",
};

// In a build with AddressSanitizer the quarantine is kept small, and the agent's trim empties it
// and returns the sanitizer's free pages as it returns the C library's; what the sanitizer keeps
// for itself is allowed for below.
TEST(LongUse, MemoryGoesBackOnceTheLoadIsOver) {
  const TempDir tmp;
  RunningAgent agent(tmp, {"--serve", "127.0.0.1:0"}, small_quarantine());
  const std::string address = agent.address();
  const std::string console = agent.console();
  const pid_t pid = agent.process().pid();
  ASSERT_TRUE(http_request(console, "GET", "/api/counts").has_value());
  std::this_thread::sleep_for(1s);
  const std::int64_t idle = status_kib(pid, "VmRSS:");
  ASSERT_GT(idle, 0);

  // The burst: 4 SDKs with 500 traces each, while 4 console users read every page, again and again.
  std::atomic<bool> sending{true};
  std::atomic<int> reads{0};
  {
    std::vector<std::jthread> users;
    for (int u = 0; u < 4; ++u) {
      users.emplace_back([&, u] {
        for (int round = 0; sending.load() || round < 2; ++round) {
          for (const char* path : kConsoleReads) {
            auto answer = http_request(console, "GET", path);
            if (answer && answer->status == 200) reads.fetch_add(1);
          }
        }
      });
    }
    {
      std::vector<std::jthread> sdks;
      for (int s = 0; s < 4; ++s) {
        sdks.emplace_back([&, s] {
          auto sdk = SdkClient::connect(address);
          ASSERT_TRUE(sdk.has_value()) << sdk.error();
          ASSERT_EQ(sdk->handshake(R"({"protocol":1,"max_traces":100000})"), "{\"ok\":true}\n");  // keeps all 2,000
          for (const std::string& frame : realistic_frames(s * 500, 500, 25)) ASSERT_TRUE(sdk->send_frame(frame).has_value());
          EXPECT_EQ(sdk->finish(), "");
        });
      }
    }
    EXPECT_TRUE(eventually(
        [&] { return query(agent.store_file(), "SELECT count(*) FROM traces") == std::vector<std::string>{"2000"}; }, 120s));
    sending.store(false);
  }
  const std::int64_t loaded = status_kib(pid, "VmRSS:");
  EXPECT_GT(reads.load(), 80);

  // Within a minute of the last trace and the last read, the agent is back near its idle size.
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer keeps memory that no agent can hand back: the shadow of every byte the load
  // touched, the stacks of every allocation site, per-thread caches and quarantines, and pages that
  // its size classes share with live blocks. Measured: 190 MiB idle, 140 to 160 MiB more after the
  // load, of which the trim gives back 40 to 50 % and the agent without it nothing. So here the
  // agent must give back a quarter of what the load took.
  const bool back = eventually([&] { return loaded - status_kib(pid, "VmRSS:") >= (loaded - idle) / 4; }, 60s);
#else
  constexpr std::int64_t kMarginKiB = 48 * 1024;
  const bool back = eventually([&] { return status_kib(pid, "VmRSS:") < idle + kMarginKiB; }, 60s);
#endif
  EXPECT_TRUE(back) << "idle " << idle << " KiB, after the load " << loaded << " KiB, a minute later "
                    << status_kib(pid, "VmRSS:") << " KiB";
}

// The console's reads that walk the whole store, each on a connection of its own.
constexpr const char* kHeavyReads[] = {
    "/api/calls?system=sql",  "/api/calls/summary?system=sql", "/api/calls?q=op:SELECT",
    "/api/issues",            "/api/services",                 "/api/traces/overview?q=kind:http&group=endpoint",
    "/api/traces/summary?q=kind:http", "/api/values",          "/api/graphql",
};

// Longer than the agent takes to count as quiet (5 s) and trim its heap.
constexpr auto kQuietWait = 7s;

// The agent's resident size, sampled until `done`; returns the largest sample (KiB).
std::int64_t peak_rss_while(pid_t pid, const std::atomic<bool>& done) {
  std::int64_t peak = 0;
  while (!done.load()) {
    peak = std::max(peak, status_kib(pid, "VmRSS:"));
    std::this_thread::sleep_for(5ms);
  }
  return peak;
}

// What a burst of reads may add to the agent's idle size. Reads run on the blocking pool's threads,
// as many as the machine has cores, 2 to 8 (http::blocking_pool_threads); each holds a connection
// whose page cache SQLite fills up to its default 2,000 KiB, 2.5 MiB with its bookkeeping, and its
// rows and answer (some hundred KiB on this store). What every thread frees stays in the heap's
// arenas, each keeping up to 4 MiB of free top that no trim returns, and the agent keeps two
// arenas (base::kHeapArenas); 8 MiB more for the I/O threads' requests and answers and pages the
// allocator leaves part-used. On 8 cores: 8 x 2.5 + 2 x 4 + 8 = 36 MiB; measured 20 to 21 MiB.
// Before the cap, each of the agent's threads that allocated got an arena of its own (8 SDK
// connections and 8 readers on 8 cores), and their kept tops came on top of the reads: 33 to 43 MiB.
std::int64_t reads_bound_kib(std::int64_t reads_at_once) {
  return reads_at_once * 2560 + base::kHeapArenas * 4096 + 8192;
}

TEST(LongUse, MemoryStaysBoundedWhileManyReadsRun) {
  constexpr int kClients = 16;  // twice the most reads that run at once
  constexpr int kRounds = 3;
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator replaces the C library's: no arenas, but a quarantine (16 MiB here),
  // redzones and shadow for every block and caches of its own per thread, which take some four
  // times what the reads hold (120 MiB measured on 8 cores). This bound catches reads that keep
  // their rows or run unbounded in number, not the arenas' share; it takes the most readers any
  // machine runs, since the sanitizer's caches grow with the threads in ways fewer cores do not undo.
  const std::int64_t bound = 4 * reads_bound_kib(8) + 16 * 1024;
#else
  const std::int64_t bound = reads_bound_kib(std::clamp(std::thread::hardware_concurrency(), 2U, 8U));
#endif
  const TempDir tmp;
  RunningAgent agent(tmp, {"--serve", "127.0.0.1:0"}, small_quarantine());
  const std::string address = agent.address();
  const std::string console = agent.console();
  const pid_t pid = agent.process().pid();
  ASSERT_EQ(http_request(console, "GET", "/api/counts").value_or(HttpAnswer{}).status, 200);
  std::this_thread::sleep_for(1s);
  const std::int64_t idle = status_kib(pid, "VmRSS:");
  ASSERT_GT(idle, 0);

  // A store of 2,000 traces from as many SDK connections as readers, so that every I/O thread
  // allocates, then quiet until the agent has trimmed its heap.
  {
    std::vector<std::jthread> sdks;
    for (int s = 0; s < 8; ++s) {
      sdks.emplace_back([&, s] { send_frames(address, realistic_frames(s * 250, 250, 25)); });
    }
  }
  ASSERT_TRUE(eventually(
      [&] { return query(agent.store_file(), "SELECT count(*) FROM traces") == std::vector<std::string>{"2000"}; }, 120s));
  std::this_thread::sleep_for(kQuietWait);

  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  auto sampler = std::async(std::launch::async, [&] { return peak_rss_while(pid, done); });
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int n = 0; n < kRounds * static_cast<int>(std::size(kHeavyReads)); ++n) {
          const char* path = kHeavyReads[(c + n) % std::size(kHeavyReads)];
          // Twice as many clients as reads run at once: a read may wait its turn behind a full
          // queue of others, which under the sanitizer on a busy machine outlasts the usual 10 s.
          const auto answer = http_exchange(
              console, fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", path, console), 120s);
          if (answer && answer->status == 200) {
            answered.fetch_add(1);
          } else {
            ADD_FAILURE() << path << ": " << (answer ? std::to_string(answer->status) + " " + answer->body : answer.error());
          }
        }
      });
    }
  }
  done.store(true);
  const std::int64_t peak = sampler.get();
  EXPECT_EQ(answered.load(), kClients * kRounds * static_cast<int>(std::size(kHeavyReads)));
  EXPECT_LE(peak - idle, bound) << "idle " << idle << " KiB, the burst's peak " << peak << " KiB";
}

}  // namespace
}  // namespace qb::e2e
