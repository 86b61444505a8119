// The console and OTLP listeners of the real binary under connections that each hold a long request
// head that never ends: the agent's memory stays within what the listener's head budget allows, a
// normal client is answered meanwhile, and the memory goes back to the system once they close.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/agent_memory.hpp"
#include "e2e/http_client.hpp"
#include "e2e/process.hpp"
#include "e2e/running_agent.hpp"

namespace qb::e2e {
namespace {

using namespace std::chrono_literals;

// The listeners' limits (src/http/server.hpp): the head budget and the free head bytes of each of
// at most 256 connections.
constexpr std::int64_t kHeadBudgetKiB = 64 * 1024;
constexpr std::int64_t kFreeHeadsKiB = 256 * 64;

// Opens a connection and sends `head_bytes` of a request head that never ends. The connection may
// be refused or closed on the way (that is the listener's defence), so send errors end the sending.
int hold_long_head(const std::string& host_port, const std::string& head_start, std::size_t head_bytes) {
  auto fd = connect_tcp(host_port);
  if (!fd) return -1;
  const timeval timeout{5, 0};
  ::setsockopt(*fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  std::string head = head_start;
  head.resize(head_bytes, 'a');
  for (std::string_view rest = head; !rest.empty();) {
    const ssize_t n = ::send(*fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return *fd;
}

TEST(ConnectionAbuse, LongUnfinishedHeadsStayWithinTheHeadBudgetAndTheirMemoryGoesBack) {
  struct Case {
    const char* name;
    bool otlp;  // otherwise the console
    std::string head_start;
    std::string normal_method, normal_path;
    int normal_status;
  };
  const Case cases[] = {
      {"console", false, "GET /api/traces?q=", "GET", "/api/traces", 200},
      {"OTLP", true, "POST /v1/traces HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ", "POST", "/v1/traces", 200},  // an empty export
  };
  constexpr int kConnections = 300;
  constexpr std::size_t kHeadBytes = 900 * 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir tmp;
    RunningAgent agent(tmp, {"--serve", "127.0.0.1:0", "--otlp", "127.0.0.1:0"}, small_quarantine());
    const std::vector<std::string> banner = lines_of(agent.banner());
    std::string target = agent.console();
    if (c.otlp) {
      for (const std::string& line : banner) {
        if (line.starts_with("  otlp     http://")) target = host_port_of(line.substr(11));
      }
    }
    const pid_t pid = agent.process().pid();
    const auto normal_client_answered = [&](bool timed = true) {
      const auto started = std::chrono::steady_clock::now();
      const auto answer = http_request(target, c.normal_method, c.normal_path);
      // A client locked out would wait for the 60 s idle time-out; its answer takes milliseconds,
      // and the bound leaves room for a loaded machine running the sanitized agent.
      if (timed) {
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
      }
      return answer && answer->status == c.normal_status;
    };
    ASSERT_TRUE(normal_client_answered(false));  // the first opens the store reader: not timed
    std::this_thread::sleep_for(200ms);
    const std::int64_t baseline = status_kib(pid, "VmRSS:");
    ASSERT_GT(baseline, 0);

    std::vector<int> held;
    for (int i = 0; i < kConnections; ++i) {
      const int fd = hold_long_head(target, c.head_start, kHeadBytes);
      if (fd >= 0) held.push_back(fd);
      if (i % 50 == 49) {
        EXPECT_TRUE(normal_client_answered()) << "after " << i + 1 << " connections";
      }
    }
    std::this_thread::sleep_for(300ms);  // the agent has read what it takes of the last heads
    EXPECT_TRUE(normal_client_answered());
    const std::int64_t peak = status_kib(pid, "VmHWM:");
    // Twice what the heads may hold: room for the allocator's and the sanitizer's own overhead, and
    // still well under the ~300 MiB that 300 such heads took without the budget.
    const std::int64_t bound = 2 * (kHeadBudgetKiB + kFreeHeadsKiB);
    EXPECT_LT(peak - baseline, bound) << "baseline " << baseline << " KiB, peak " << peak << " KiB";

    for (const int fd : held) ::close(fd);
    const bool back = eventually([&] { return status_kib(pid, "VmRSS:") < baseline + 128 * 1024; }, 5s);
    EXPECT_TRUE(back) << "baseline " << baseline << " KiB, now " << status_kib(pid, "VmRSS:") << " KiB";
    EXPECT_TRUE(normal_client_answered());
  }
}

}  // namespace
}  // namespace qb::e2e
