#pragma once
// One HTTP/1.1 exchange with the agent's console or OTLP listener, for end-to-end tests. Blocking,
// with a receive time-out (10 s unless given); the request asks the server to close after its answer.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace qb::e2e {

struct HttpAnswer {
  int status = 0;
  std::string headers;  // the header lines as received, CRLF-separated
  std::string body;
};

// `host_port` is an IPv4 literal and a port, "127.0.0.1:4318". The Host header names `host_port`
// unless `host` is given. `headers`: more header lines, each ending in "\r\n".
[[nodiscard]] std::expected<HttpAnswer, std::string> http_request(std::string_view host_port, std::string_view method,
                                                                  std::string_view path, std::string_view body = {},
                                                                  std::string_view host = {},
                                                                  std::string_view headers = {});

// Sends `request` as it is (any bytes, well-formed or not) and reads until the server closes or
// stays silent for `wait`.
[[nodiscard]] std::expected<HttpAnswer, std::string> http_exchange(std::string_view host_port, std::string_view request,
                                                                   std::chrono::seconds wait = std::chrono::seconds(10));

// A connected TCP socket (a receive time-out of `wait`) to an IPv4 literal and port; the caller closes it.
[[nodiscard]] std::expected<int, std::string> connect_tcp(std::string_view host_port,
                                                          std::chrono::seconds wait = std::chrono::seconds(10));

// "127.0.0.1:8765" from "http://127.0.0.1:8765/" (scheme and trailing path removed).
[[nodiscard]] std::string host_port_of(std::string_view url);

}  // namespace qb::e2e
