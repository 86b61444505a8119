/*
 * Connects to an agent over a Unix or TCP stream socket and exchanges newline-terminated lines and
 * length-prefixed frames with it. The address comes from the store directory, and its prefix picks
 * the kind of socket. A client owns its descriptor and a buffer of bytes received but not yet
 * returned, which read_line and finish share so that nothing is lost between them. The handshake
 * comes before any frames, and finish comes last because it ends sending.
 */
#include "e2e/sdk_client.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

namespace qb::e2e {
namespace {

std::string os_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::expected<int, std::string> connect_unix(const std::string& path) {
  sockaddr_un addr{};
  // A path that fills sun_path exactly is refused too, since a byte must remain for the
  // terminating zero that the zeroed addr supplies.
  if (path.size() >= sizeof addr.sun_path) return std::unexpected("socket path too long: " + path);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(os_error("socket"));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // The message is built before close, which may overwrite errno.
    const std::string error = os_error("connect");
    ::close(fd);
    return std::unexpected(error);
  }
  return fd;
}

std::expected<int, std::string> connect_tcp(const std::string& host_port) {
  // The last colon separates the port, so "[::1]:80" splits into "[::1]" and "80"; the brackets
  // are then removed because getaddrinfo expects a bare "::1".
  const auto colon = host_port.rfind(':');
  if (colon == std::string::npos) return std::unexpected("no port in " + host_port);
  std::string host = host_port.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  const std::string port = host_port.substr(colon + 1);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return std::unexpected(std::string("getaddrinfo: ") + ::gai_strerror(rc));
  }
  std::string error = "no address for " + host_port;
  int connected = -1;
  // Tries the resolved addresses in order until one accepts, as a name may resolve to both IPv6
  // and IPv4. If none does, the error of the last failed connect is reported.
  for (const addrinfo* ai = found; ai != nullptr && connected < 0; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      connected = fd;
    } else {
      error = os_error("connect");
      ::close(fd);
    }
  }
  ::freeaddrinfo(found);
  if (connected < 0) return std::unexpected(error);
  return connected;
}

}  // namespace

std::string frame(std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  // The most significant byte goes first: a payload of 258 bytes gets the prefix 0, 0, 1, 2.
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  out.append(payload);
  return out;
}

std::expected<std::string, std::string> read_agent_address(const std::filesystem::path& store_dir) {
  std::ifstream in(store_dir / "agent.addr", std::ios::binary);
  if (!in) return std::unexpected(std::string("no agent.addr"));
  std::ostringstream text;
  text << in.rdbuf();
  std::string address = text.str();
  // The final newline marks the file as completely written; without it the address could be cut
  // short.
  if (!address.ends_with('\n')) return std::unexpected("agent.addr is incomplete: " + address);
  address.pop_back();
  return address;
}

std::expected<SdkClient, std::string> SdkClient::connect(std::string_view address) {
  // Starts as the error for an unknown prefix and is replaced when one of the two known prefixes
  // matches.
  std::expected<int, std::string> fd = std::unexpected("not an agent address: " + std::string(address));
  if (address.starts_with("unix:")) fd = connect_unix(std::string(address.substr(5)));
  if (address.starts_with("tcp:")) fd = connect_tcp(std::string(address.substr(4)));
  if (!fd) return std::unexpected(fd.error());
  // Set after connecting, so it bounds each single recv rather than the connection attempt or a
  // whole answer.
  const timeval timeout{10, 0};
  ::setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return SdkClient(*fd);
}

// The source is left with -1, so the descriptor is closed once, by its new owner.
SdkClient::SdkClient(SdkClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}

SdkClient::~SdkClient() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> SdkClient::send_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that would end the test program.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(os_error("send"));
    // send may take only part of the bytes; the loop continues with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> SdkClient::send_frame(std::string_view payload) { return send_raw(frame(payload)); }

std::expected<std::string, std::string> SdkClient::read_line() {
  for (;;) {
    // The buffer is searched before receiving, because one recv can bring more than a line. With
    // "ab\ncd" pending, "ab\n" is returned and "cd" stays for the next call.
    if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl + 1);
      pending_.erase(0, nl + 1);
      return line;
    }
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // An expired receive time-out also arrives here, as EAGAIN.
    if (n < 0) return std::unexpected(os_error("recv"));
    if (n == 0) return std::unexpected("the agent closed the connection after " + pending_);
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

// Returns whatever line the agent answers, even a refusal; callers compare the text themselves.
std::expected<std::string, std::string> SdkClient::handshake(std::string_view hello) {
  std::string line(hello);
  line.push_back('\n');
  if (auto sent = send_raw(line); !sent) return std::unexpected(sent.error());
  return read_line();
}

std::expected<std::string, std::string> SdkClient::finish() {
  ::shutdown(fd_, SHUT_WR);
  // Bytes left over from read_line were received first, so they lead the result.
  std::string got = std::exchange(pending_, {});
  for (;;) {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error("recv"));
    // The agent closing the connection is the expected end here, whereas read_line reports it as
    // an error.
    if (n == 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace qb::e2e
