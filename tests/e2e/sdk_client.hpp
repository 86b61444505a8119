#pragma once
// A small SDK for end-to-end tests: connects to an agent address, introduces itself with a
// handshake line and sends frames, as the application SDKs do. Blocking, with a 10 s receive
// time-out so that an agent that never answers fails the test instead of hanging it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qb::e2e {

inline constexpr std::string_view kHelloV1 = R"({"protocol":1})";

// A length-prefixed frame: 4 bytes of big-endian length, then the payload.
[[nodiscard]] std::string frame(std::string_view payload);

// The agent address in a store directory's agent.addr, without its newline; nullopt-like error
// while the file is absent or incomplete.
[[nodiscard]] std::expected<std::string, std::string> read_agent_address(const std::filesystem::path& store_dir);

class SdkClient {
 public:
  // "unix:/path/to.sock" or "tcp:HOST:PORT".
  [[nodiscard]] static std::expected<SdkClient, std::string> connect(std::string_view address);

  SdkClient(SdkClient&& other) noexcept;
  SdkClient& operator=(SdkClient&&) = delete;
  SdkClient(const SdkClient&) = delete;
  ~SdkClient();

  // Sends the handshake line (a newline is appended) and returns the agent's answer line, newline
  // included.
  [[nodiscard]] std::expected<std::string, std::string> handshake(std::string_view hello = kHelloV1);
  [[nodiscard]] std::expected<void, std::string> send_frame(std::string_view payload);
  [[nodiscard]] std::expected<void, std::string> send_raw(std::string_view bytes);
  [[nodiscard]] std::expected<std::string, std::string> read_line();
  // Closes the writing side and reads until the agent closes: what it sent meanwhile.
  [[nodiscard]] std::expected<std::string, std::string> finish();

 private:
  explicit SdkClient(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::string pending_;  // received beyond the last line read
};

}  // namespace qb::e2e
