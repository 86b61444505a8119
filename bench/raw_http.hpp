#pragma once
// The benchmarks' HTTP/1.1 client on a plain socket: whole requests written, answers read one by
// one off a kept-alive connection. Plain sockets rather than Beast keep the load generator's own
// cost small and the same in every benchmark that compares the agent with a floor. It reads only
// answers that carry a Content-Length, which every answer of the agent does.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <utility>
#include <string>
#include <string_view>

#include "bench/agent_process.hpp"

namespace qb::bench {

struct HttpAnswer {
  int status = 0;
  std::string head;  // the status line and the header lines, without the blank line that ends them
  std::string body;

  // The value of the first header called `name` (in any case), or "" when there is none.
  [[nodiscard]] std::string header(std::string_view name) const {
    for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
      const std::size_t from = at + 2;
      if (head.size() > from + name.size() && head[from + name.size()] == ':' &&
          strncasecmp(head.c_str() + from, name.data(), name.size()) == 0) {
        const std::size_t value = head.find_first_not_of(" \t", from + name.size() + 1);
        if (value == std::string::npos) return {};
        return head.substr(value, head.find("\r\n", value) - value);
      }
    }
    return {};
  }
};

// Small requests would otherwise wait for the previous one's acknowledgement before they go out.
inline int without_delay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Owns a connected socket and what has been read of it beyond the last answer.
class HttpConnection {
 public:
  explicit HttpConnection(int fd) : fd_(fd) {}
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;
  ~HttpConnection() { ::close(fd_); }
  [[nodiscard]] int fd() const { return fd_; }

  // Writes the whole request; false when the socket failed (or one of its timeouts passed) first.
  bool send(std::string_view request) {
    while (!request.empty()) {
      const ssize_t n = ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      request.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The next answer; nothing when the connection ended or failed before it was whole.
  std::optional<HttpAnswer> read_answer() {
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    HttpAnswer answer;
    answer.head = buffer_.substr(0, head_end);
    answer.status = answer.head.size() > 9 ? std::atoi(answer.head.c_str() + 9) : 0;
    const std::string length_text = answer.header("content-length");
    const std::size_t length = length_text.empty() ? 0 : std::stoul(length_text);
    while (buffer_.size() < head_end + 4 + length) {
      if (!fill()) return std::nullopt;
    }
    answer.body = buffer_.substr(head_end + 4, length);
    buffer_.erase(0, head_end + 4 + length);
    return answer;
  }

  // read_answer() for a benchmark whose figures mean nothing once the server has dropped one of
  // its connections: it ends with `when_closed`.
  HttpAnswer read_answer_or_fail(const std::string& when_closed) {
    auto answer = read_answer();
    if (!answer) fail(when_closed);
    return std::move(*answer);
  }

 private:
  bool fill() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::string buffer_;
};

// A TCP connection to "ADDRESS:PORT" (IPv4); the benchmark fails when it cannot be made.
inline int connect_to(const std::string& host_port) {
  const auto colon = host_port.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(host_port.substr(colon + 1))));
  ::inet_pton(AF_INET, host_port.substr(0, colon).c_str(), &addr.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) fail("connect " + host_port);
  return fd;
}

// A kept-alive connection to the agent's console that sends GETs one after another.
class ConsoleConnection {
 public:
  explicit ConsoleConnection(const std::string& host_port)
      : host_(host_port), http_(without_delay(connect_to(host_port))) {}

  HttpAnswer get(const std::string& target) {
    send_all(http_.fd(),
             fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nAccept: application/json\r\n\r\n", target, host_));
    return http_.read_answer_or_fail("the server closed a connection");
  }

 private:
  std::string host_;
  HttpConnection http_;
};

}  // namespace qb::bench
