/*
 * Accepts loopback connections on a background thread, reads one request from each, records it and
 * answers 200. The constructor sets up the listener before starting the thread, and the destructor
 * stops and joins the thread before closing the listener. Connections are served one after
 * another, and the recorded list is shared with callers under a mutex.
 */
#include "e2e/fake_ingest.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace qb::e2e {

FakeIngest::FakeIngest() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zeroed port makes bind choose a free one, which getsockname reads back. If any step fails,
  // port_ stays 0 and no thread starts.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FakeIngest::~FakeIngest() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

std::vector<IngestRequest> FakeIngest::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeIngest::serve() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;  // wakes up now and then to see whether to stop
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    answer(fd);
    ::close(fd);
  }
}

void FakeIngest::answer(int fd) {
  // Limits each recv to 5 s, not the whole request, so a silent client cannot hold up the thread
  // for good.
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string received;
  char buffer[8192];
  std::size_t head_end = std::string::npos;
  std::size_t body_bytes = 0;
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = received.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        for (std::size_t at = 0; at < head_end;) {
          const std::size_t eol = received.find("\r\n", at);
          const std::string line = received.substr(at, eol - at);
          // Header names are case-insensitive; 15 is the length of "content-length:", and strtoull
          // skips the space after it.
          if (::strncasecmp(line.c_str(), "content-length:", 15) == 0) body_bytes = std::strtoull(line.c_str() + 15, nullptr, 10);
          at = eol + 2;
        }
      }
    }
    // A 100-byte head with a 20-byte body is complete at 124 bytes, the blank line's 4 included.
    if (head_end != std::string::npos && received.size() >= head_end + 4 + body_bytes) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  {
    // Recorded before the answer goes out, so a client that has its 200 can already be found in
    // requests().
    std::lock_guard lock(mu_);
    requests_.push_back(IngestRequest{received.substr(0, head_end), body_bytes});
  }
  static constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  (void)::send(fd, kOk.data(), kOk.size(), MSG_NOSIGNAL);
}

}  // namespace qb::e2e
