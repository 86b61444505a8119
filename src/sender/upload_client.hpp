#pragma once
// The HTTP(S) client that posts spool files to the cloud, one request per file on a fresh
// connection. Each request is:
//   POST {url}/v1/traces
//   Authorization: Bearer {key}
//   Content-Type: application/json
//   Content-Encoding: zstd
//   User-Agent: quillbrook-agent/0.1.1
//   body: the spool file's bytes as stored
// HTTPS checks the server's certificate against the system's trust store (OpenSSL's default
// paths, so SSL_CERT_FILE and SSL_CERT_DIR apply) and the host name in it, and names the host by
// SNI. No redirect is followed and no proxy used. Blocking; owned and used by the sender thread.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "sender/sender_error.hpp"
#include "sender/upload_outcome.hpp"

namespace qb::sender {

inline constexpr std::string_view kUserAgent = "quillbrook-agent/0.1.1";

class UploadClient {
 public:
  // Sets up TLS with the system's trust store. A URL that cannot be used is not an error here:
  // every upload through it fails and is retried, as when the cloud cannot be reached.
  [[nodiscard]] static std::expected<UploadClient, SenderError> create(std::string_view base_url, std::string key,
                                                                       std::chrono::nanoseconds timeout);

  UploadClient(UploadClient&&) noexcept;
  UploadClient& operator=(UploadClient&&) noexcept;
  ~UploadClient();

  // Posts the body and waits for the answer's status line and headers, or for the time-out, which
  // covers the whole call: resolving, connecting, the TLS handshake, sending and receiving.
  // Never throws.
  [[nodiscard]] UploadOutcome upload(std::string_view body);

 private:
  struct Impl;
  explicit UploadClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qb::sender
