#pragma once
// The agent's real binary running on a fresh store directory of a test, its unix socket in the
// test's private temporary directory; killed when the test drops it unfinished.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e/process.hpp"
#include "e2e/sdk_client.hpp"

namespace qb::e2e {

inline const std::filesystem::path kAgent = QB_AGENT_BINARY;

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Sends each payload as one frame on a fresh SDK connection, after the handshake.
inline void send_frames(const std::string& address, const std::vector<std::string>& payloads) {
  auto sdk = SdkClient::connect(address);
  ASSERT_TRUE(sdk.has_value()) << sdk.error();
  ASSERT_EQ(sdk->handshake(), "{\"ok\":true}\n");
  for (const std::string& payload : payloads) ASSERT_TRUE(sdk->send_frame(payload).has_value());
  EXPECT_EQ(sdk->finish(), "");
}

class RunningAgent {
 public:
  // OTLP is off unless `extra` turns it on again (a later --otlp wins).
  explicit RunningAgent(const TempDir& tmp, std::vector<std::string> extra = {},
                        std::map<std::string, std::optional<std::string>> env = {})
      : store_(tmp.path() / "store") {
    std::vector<std::string> args{"--dir", store_.string(), "--otlp", "off"};
    args.insert(args.end(), extra.begin(), extra.end());
    env["TMPDIR"] = tmp.path().string();
    auto started = Process::start(kAgent, ProcessOptions{args, tmp.path(), env});
    EXPECT_TRUE(started.has_value()) << started.error();
    process_.emplace(std::move(*started));
  }

  // Waits for the banner's last line (or the agent's end) and returns standard output so far.
  std::string banner() {
    using namespace std::chrono_literals;
    const bool ready = eventually([&] {
      return process_->out().find("Ctrl-C stops it") != std::string::npos || process_->wait_for(0ms).has_value();
    });
    EXPECT_TRUE(ready);
    return process_->out();
  }

  // The address the agent wrote, once its banner is out (an agent.addr of an earlier agent may
  // still be there before).
  std::string address() {
    banner();
    auto address = read_agent_address(store_);
    EXPECT_TRUE(address.has_value()) << address.error() << process_->err();
    return address.value_or("");
  }
  // The console's "HOST:PORT" from console.addr (an agent started with --serve), once the banner is out.
  std::string console() {
    banner();
    std::ifstream in(store() / "console.addr");
    std::string url;
    std::getline(in, url);
    EXPECT_TRUE(url.starts_with("http://") && url.ends_with("/")) << url;
    return url.size() > 8 ? url.substr(7, url.size() - 8) : url;
  }
  std::filesystem::path store() const { return std::filesystem::canonical(store_); }
  std::filesystem::path store_file() const { return store() / "traces.v19.sqlite3"; }
  Process& process() { return *process_; }

 private:
  std::filesystem::path store_;
  std::optional<Process> process_;
};

}  // namespace qb::e2e
