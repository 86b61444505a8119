/*
 * A small blocking HTTP client over plain IPv4 sockets. http_request builds a well-formed message
 * and hands it to http_exchange, which connects through connect_tcp, sends the bytes, reads until
 * the server closes and splits the reply into status, headers and body. Failures come back as text
 * in the expected's error.
 */
#include "e2e/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qb::e2e {
namespace {

// Reads errno, so it has to run before any other call, such as close, can overwrite it.
std::string os_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::expected<int, std::string> connect_tcp(std::string_view host_port, std::chrono::seconds wait) {
  const auto colon = host_port.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("no port in " + std::string(host_port));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(std::string(host_port.substr(colon + 1)).c_str())));
  // inet_pton takes numeric addresses only, so "localhost:80" is refused here without a name
  // lookup.
  if (::inet_pton(AF_INET, std::string(host_port.substr(0, colon)).c_str(), &addr.sin_addr) != 1) {
    return std::unexpected("not an IPv4 address: " + std::string(host_port));
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(os_error("socket"));
  // The limit applies to each recv separately; a server that keeps sending small pieces can take
  // longer in total.
  timeval timeout{static_cast<time_t>(wait.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const std::string error = os_error("connect");
    ::close(fd);
    return std::unexpected(error);
  }
  return fd;
}

std::string host_port_of(std::string_view url) {
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  return std::string(url.substr(0, url.find('/')));
}

std::expected<HttpAnswer, std::string> http_request(std::string_view host_port, std::string_view method,
                                                    std::string_view path, std::string_view body,
                                                    std::string_view host, std::string_view headers) {
  // Content-Length is sent even for an empty body, as 0. The extra headers are pasted in as they
  // are, so each must bring its own line end.
  return http_exchange(host_port, std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: " +
                                      std::string(host.empty() ? host_port : host) + "\r\nConnection: close\r\n" +
                                      std::string(headers) + "Content-Length: " + std::to_string(body.size()) +
                                      "\r\n\r\n" + std::string(body));
}

std::expected<HttpAnswer, std::string> http_exchange(std::string_view host_port, std::string_view request,
                                                     std::chrono::seconds wait) {
  auto fd = connect_tcp(host_port, wait);
  if (!fd) return std::unexpected(fd.error());
  // send may take only part of the data, so the loop goes on with what is left.
  for (std::string_view rest = request; !rest.empty();) {
    const ssize_t n = ::send(*fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      const std::string error = os_error("send");
      ::close(*fd);
      return std::unexpected(error);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string received;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(*fd, buffer, sizeof buffer, 0);
    if (n == 0) break;
    // A timeout lands here too, and whatever had arrived by then is dropped: only a reply ended by
    // the server's close counts.
    if (n < 0) {
      const std::string error = os_error("recv");
      ::close(*fd);
      return std::unexpected(error);
    }
    received.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(*fd);
  const auto head_end = received.find("\r\n\r\n");
  if (!received.starts_with("HTTP/1.1 ") || head_end == std::string::npos) {
    return std::unexpected("not an HTTP answer: " + received);
  }
  HttpAnswer answer;
  // The status follows the 9 characters of "HTTP/1.1 ", and atoi stops at the next space:
  // "HTTP/1.1 404 Not Found" gives 404.
  answer.status = std::atoi(received.c_str() + 9);
  const auto first_line_end = received.find("\r\n");
  answer.headers = received.substr(first_line_end + 2, head_end - first_line_end - 2);
  // The body is everything after the blank line, as received; no transfer encoding is undone.
  answer.body = received.substr(head_end + 4);
  return answer;
}

}  // namespace qb::e2e
