/*
 * Turns textual addresses into listening sockets, listeners back into text, and probes whether an
 * address answers. Both bind functions set up a raw descriptor inside an Fd and give it to an Asio
 * acceptor only once it is listening, so an early exit closes it. Binding and probing share
 * unix_address and resolve_host_port, which makes both sides read an address the same way.
 * Failures travel as IoError values, except in probe_address, which turns them into false.
 */
#include "cli/sdk_listener.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <optional>

#include "base/utf8.hpp"

namespace qb::cli {
namespace asio = boost::asio;
using boost::asio::ip::tcp;

namespace {

// Owns a raw descriptor until it is handed to an Asio object.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  // Leaves -1 behind, which the destructor skips, so the descriptor has one owner after the
  // hand-over.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Reads errno, so call it straight after the failed system call: another call, even the close in
// ~Fd, may overwrite the value. In a return statement the error is built before the Fd is
// destroyed.
IoError last_os_error() { return io_error(boost::system::error_code(errno, boost::system::system_category())); }

// The address for a socket path, with the length the system wants for it.
std::expected<std::pair<sockaddr_un, socklen_t>, IoError> unix_address(std::string_view path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const bool abstract = !path.empty() && path.front() == '\0';
  if (abstract) {
    // The leading NUL is not counted against the limit: an abstract path may have 108 bytes in
    // all, the same room a 107-byte file path takes with its terminator.
    if (path.size() - 1 > kMaxUnixPathBytes) {
      return std::unexpected(
          invalid_input(fmt::format("abstract socket name longer than {} bytes", kMaxUnixPathBytes)));
    }
  } else {
    // The system would stop reading a file path at the NUL and use a shorter name than the one
    // asked for.
    if (path.find('\0') != std::string_view::npos) {
      return std::unexpected(invalid_input("socket path contains a NUL byte"));
    }
    if (path.size() > kMaxUnixPathBytes) {
      return std::unexpected(invalid_input(fmt::format("socket path longer than {} bytes", kMaxUnixPathBytes)));
    }
  }
  // Copies no terminator; for a file path the zero-initialised addr already supplies it.
  std::memcpy(addr.sun_path, path.data(), path.size());
  // A file path is NUL-terminated inside the address; an abstract name counts exactly its bytes.
  const std::size_t length = offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 0 : 1);
  return std::pair{addr, static_cast<socklen_t>(length)};
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The end check refuses trailing characters: "80x" parses as 80 but stops before the x. "65536"
  // fails through ec, as it does not fit 16 bits, and a sign or leading space is not accepted
  // either.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

// A literal socket address: "1.2.3.4:80" or "[::1]:80".
std::optional<tcp::endpoint> literal_endpoint(std::string_view text) {
  boost::system::error_code ec;
  if (text.starts_with('[')) {
    // In "[::1]:80" the match is at 4, so the address is the 3 characters from 1, "::1", and the
    // port starts at 6.
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    const auto address = asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
    const auto port = parse_port(text.substr(close + 2));
    if (ec || !port) return std::nullopt;
    return tcp::endpoint(address, *port);
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // Only IPv4 is tried without brackets, so a host name ends in nullopt here and resolve_host_port
  // goes on to the resolver.
  const auto address = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  const auto port = parse_port(text.substr(colon + 1));
  if (ec || !port) return std::nullopt;
  return tcp::endpoint(address, *port);
}

}  // namespace

std::expected<SdkListener, IoError> bind_unix(const asio::any_io_executor& executor, std::string_view path) {
  auto address = unix_address(path);
  if (!address) return std::unexpected(std::move(address.error()));
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(last_os_error());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address->first), address->second) != 0) {
    return std::unexpected(last_os_error());
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return std::unexpected(last_os_error());
  asio::local::stream_protocol::acceptor acceptor(executor);
  boost::system::error_code ec;
  // The acceptor owns the descriptor only if assign succeeds. The Fd therefore keeps it until
  // after the check and lets go then; releasing earlier would leak it on failure, and never
  // releasing would close it under the acceptor.
  acceptor.assign(asio::local::stream_protocol(), fd.get(), ec);
  if (ec) return std::unexpected(io_error(ec));
  (void)fd.release();
  return UnixListener{std::move(acceptor), std::string(path)};
}

std::expected<std::vector<tcp::endpoint>, IoError> resolve_host_port(std::string_view host_port) {
  // Literals return before the resolver, so they cannot block on a lookup.
  if (auto literal = literal_endpoint(host_port)) return std::vector{*literal};
  const auto colon = host_port.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(invalid_input("invalid socket address"));
  const auto port = parse_port(host_port.substr(colon + 1));
  if (!port) return std::unexpected(invalid_input("invalid port value"));
  std::string host(host_port.substr(0, colon));
  // Brackets belong to the HOST:PORT notation, not to the host, and the resolver does not take
  // them.
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  // Without a socket type the resolver may list the same address once per type, and callers would
  // try it repeatedly.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    return std::unexpected(invalid_input(fmt::format("failed to look up address information: {}", ::gai_strerror(rc))));
  }
  std::vector<tcp::endpoint> endpoints;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      // The resolver gives the address in network byte order, while this address_v4 constructor
      // takes a host-order integer. The port comes from the text, as no service was passed to the
      // lookup.
      endpoints.emplace_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)), *port);
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sin6->sin6_addr, bytes.size());
      // The IPv6 bytes stay in network order, as address_v6 expects. The scope id must go along,
      // since a link-local address is ambiguous without its interface.
      endpoints.emplace_back(asio::ip::address_v6(bytes, sin6->sin6_scope_id), *port);
    }
  }
  ::freeaddrinfo(found);
  if (endpoints.empty()) {
    return std::unexpected(invalid_input(fmt::format("{} could not be resolved to any address", host_port)));
  }
  return endpoints;
}

std::expected<tcp::acceptor, IoError> bind_tcp(const asio::any_io_executor& executor, std::string_view host_port) {
  auto endpoints = resolve_host_port(host_port);
  if (!endpoints) return std::unexpected(std::move(endpoints.error()));
  // Always set before it is returned: resolve_host_port never succeeds with an empty list, and
  // each failed pass stores its error here.
  IoError last;
  for (const tcp::endpoint& endpoint : *endpoints) {
    const tcp protocol = endpoint.protocol();
    // Scoped to one pass, so a failed attempt's socket is closed before the next address is tried.
    Fd fd(::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
      last = last_os_error();
      continue;
    }
    // A restarted agent must get its port back while old connections sit in TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd.get(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0) {
      last = last_os_error();
      continue;
    }
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.assign(protocol, fd.get(), ec);
    if (ec) {
      last = io_error(ec);
      continue;
    }
    (void)fd.release();
    return acceptor;
  }
  return std::unexpected(std::move(last));
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  // The brackets keep the address's own colons apart from the one before the port, which is the
  // form literal_endpoint reads.
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

std::expected<std::string, IoError> listener_text(const SdkListener& listener) {
  if (const auto* unix_listener = std::get_if<UnixListener>(&listener)) {
    return "unix:" + base::to_valid_utf8(unix_listener->path);
  }
  boost::system::error_code ec;
  const tcp::endpoint local = std::get<TcpListener>(listener).acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(io_error(ec));
  return "tcp:" + endpoint_text(local);
}

bool probe_address(std::string_view address) {
  if (address.size() < 4) return false;
  if (address.starts_with("tcp:")) {
    const auto endpoints = resolve_host_port(address.substr(4));
    if (!endpoints) return false;
    for (const tcp::endpoint& endpoint : *endpoints) {
      // Left blocking, unlike the listening sockets: a non-blocking connect could return before
      // the outcome is known and a live listener would count as absent.
      Fd fd(::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (fd.get() < 0) continue;
      if (::connect(fd.get(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) return true;
    }
    return false;
  }
  if (address.size() == 4 || !address.starts_with("unix:")) return false;
  const auto unix_addr = unix_address(address.substr(5));
  if (!unix_addr) return false;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  // A socket file left behind with no listener refuses the connection, so the file's existence
  // alone does not count as an answer.
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&unix_addr->first), unix_addr->second) == 0;
}

}  // namespace qb::cli
