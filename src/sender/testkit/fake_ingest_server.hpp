#pragma once
// A stand-in for the cloud's ingest endpoint on 127.0.0.1 (HTTP, or HTTPS with a given
// certificate), for the sender's tests. It records every request with its zstd body decompressed
// and answers from a script, one answer per request, then 200 once the script is used up. Its own
// thread runs the connections; the test thread scripts, waits and inspects.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qb::sender::testkit {

struct ScriptedAnswer {
  unsigned status = 200;
  std::optional<std::string> retry_after;  // the Retry-After header, when set
  bool hold = false;                       // answer only after release(): keeps the client busy
};

struct ReceivedUpload {
  std::string method;
  std::string target;
  std::string authorization;
  std::string content_type;
  std::string content_encoding;
  std::string user_agent;
  bool one_zstd_frame = false;  // the body is exactly one zstd frame
  std::string json;             // the body decompressed (empty when it was not zstd)
};

struct ServerCertificate {
  std::string cert_pem;
  std::string key_pem;
};

class FakeIngestServer {
 public:
  explicit FakeIngestServer(std::optional<ServerCertificate> tls = std::nullopt);
  ~FakeIngestServer();
  FakeIngestServer(const FakeIngestServer&) = delete;
  FakeIngestServer& operator=(const FakeIngestServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}" (or https://), ready to have a path prefix appended.
  [[nodiscard]] std::string url() const;

  // The answers to the next requests, in order, after those already scripted.
  void script(std::vector<ScriptedAnswer> answers);
  // Lets held answers go.
  void release();
  // Waits until `count` requests have been read (not necessarily answered); false after `limit`.
  [[nodiscard]] bool wait_for_uploads(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20));
  [[nodiscard]] std::vector<ReceivedUpload> uploads() const;
  // Waits until `count` connections have been accepted, whether or not a request followed.
  [[nodiscard]] bool wait_for_connections(std::size_t count,
                                          std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
};

// A port on 127.0.0.1 where nothing listens (bound once, then closed), for an unreachable cloud.
[[nodiscard]] std::uint16_t closed_port();

}  // namespace qb::sender::testkit
