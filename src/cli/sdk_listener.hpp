#pragma once
// The SDK listener and the agent address that names it. An address is "unix:" and a socket path,
// or "tcp:" and HOST:PORT; the agent writes its own into agent.addr and, at start, probes the one
// found there to refuse to run twice for one store directory.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/io_error.hpp"

namespace qb::cli {

struct UnixListener {
  boost::asio::local::stream_protocol::acceptor acceptor;
  std::string path;  // the bytes it was bound to (a leading NUL: an abstract name)
};
struct TcpListener {
  boost::asio::ip::tcp::acceptor acceptor;
};
// A bound, listening SDK listener registered with the executor; the accept loop takes it over.
using SdkListener = std::variant<UnixListener, TcpListener>;

// Longest socket path (or abstract name after its NUL) the system takes.
inline constexpr std::size_t kMaxUnixPathBytes = 107;

// Binds and listens on a unix socket (non-blocking, close-on-exec). A path with a NUL byte or of
// more than 107 bytes is refused before any system call; an existing file at the path fails with
// the system's address-in-use error: removing a stale socket is the caller's decision.
[[nodiscard]] std::expected<SdkListener, IoError> bind_unix(const boost::asio::any_io_executor& executor,
                                                            std::string_view path);

// The socket addresses HOST:PORT stands for: an IPv4 or bracketed IPv6 literal as it is, a host
// name through the system's resolver (this blocks). An empty answer is the error "... could not
// be resolved to any address".
[[nodiscard]] std::expected<std::vector<boost::asio::ip::tcp::endpoint>, IoError> resolve_host_port(
    std::string_view host_port);

// Binds and listens on the first address of HOST:PORT that takes it; when none does, the last
// attempt's error. Port 0 takes a free port. Blocks while a host name is resolved.
[[nodiscard]] std::expected<boost::asio::ip::tcp::acceptor, IoError> bind_tcp(
    const boost::asio::any_io_executor& executor, std::string_view host_port);

// "tcp:" with the actual local address (so port 0 shows the chosen port), or "unix:" with the path,
// stray bytes shown as U+FFFD. Only the TCP form can fail.
[[nodiscard]] std::expected<std::string, IoError> listener_text(const SdkListener& listener);

// "1.2.3.4:80" or "[::1]:80".
[[nodiscard]] std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

// Whether something accepts a connection at the agent address; the connection is closed at once
// without a byte sent. Blocking, without a time-out of its own; every failure is false.
[[nodiscard]] bool probe_address(std::string_view address);

}  // namespace qb::cli
