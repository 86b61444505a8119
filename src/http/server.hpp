#pragma once
// The small HTTP/1.1 server that the console and the OTLP endpoint share: an accept loop that
// spawns one coroutine per connection; each reads a request with a body limit and an idle
// time-out, hands it to the Handler (no I/O there), writes the answer and loops while keep-alive
// holds. A failure ends only its own connection.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/payload_body.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

namespace qb::http {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<PayloadBody>;

// Turns one request into its answer. The server sets Content-Length from the body unless the
// answer already carries one (a HEAD answer names the length of the body it leaves out). Called concurrently from the I/O threads; must not throw
// and must not block on I/O (store reads go to the blocking pool before answering).
class Handler {
 public:
  virtual ~Handler() = default;
  virtual boost::asio::awaitable<Response> answer(Request request) const = 0;
};

// The bytes of a request head (and the read buffer around it) that every connection may hold
// without drawing on the listener's head budget: every head a normal client sends, and the 64 KiB
// in which bodies are read.
inline constexpr std::size_t kFreeHeadBytes = 64 * 1024;
// The bytes of a request body that every connection may hold without drawing on the listener's
// body budget: every body the console takes.
inline constexpr std::size_t kFreeBodyBytes = 64 * 1024;

struct ServerLimits {
  std::size_t body_limit = 8 * 1024 * 1024;             // larger bodies get 413
  // Request line and header fields together; larger heads get 431. Big enough for the console's
  // longest request lines (a trace list by tens of thousands of ids), small enough that a
  // connection's head costs at most this much memory.
  std::size_t head_limit = 1024 * 1024;
  std::chrono::milliseconds idle_timeout{60'000};        // a silent connection is closed
  // Connections one listener serves at once. One more evicts the newest connection that waits for
  // its client (or is refused when all are being answered), so a flood of idle or slow connections
  // never locks a new client out. 256: a console has a few browser tabs of six connections each and
  // an OTLP exporter a few connections; 256 of each listener leave the default 1,024 descriptors
  // room for the SDK connections and the store's files, and keep the connections' free head
  // buffers (kFreeHeadBytes each) to 16 MiB.
  std::size_t max_connections = 256;
  // The bytes that the unfinished request heads of one listener's connections hold together beyond
  // the first kFreeHeadBytes of each. A head that would take more is answered 503 with Retry-After
  // and its connection closed; the others go on. 64 MiB: some sixty heads at the 1 MiB head limit
  // at once (a console's longest id lists), while 1,000 connections each holding 900 KiB of a head
  // hold at most this plus the free parts, instead of a gigabyte.
  std::size_t head_budget = 64 * 1024 * 1024;
  // The bytes that the request bodies of one listener's connections hold together beyond the first
  // kFreeBodyBytes of each, from their arrival until the handler is done with them. A body that
  // would take more is answered 503 with Retry-After and its connection closed; the others go on.
  // 1 GiB: sixteen bodies at the OTLP limit of 64 MiB at once, where 256 connections could
  // otherwise hold 16 GiB. Not less: each body refused here is sent again whole, and exporters of
  // large batches in parallel would then take turns for minutes (the decoding budget behind this
  // one already makes them queue). Keep it at least body_limit, or the largest bodies never pass.
  std::size_t body_budget = 1024 * 1024 * 1024;
  // How a request whose body could not be read is answered (text/plain, then the connection is
  // closed). Empty: a body over the limit gets 413 "request body too large", and any other read
  // failure closes the connection without a word. Otherwise both answers start with this text:
  // 413 "{prefix}length limit exceeded", and 400 "{prefix}{the parser's message}" for a body that
  // failed otherwise after a complete header (a broken chunked encoding, say). A view of static
  // text: the limits stay trivially copyable, which coroutine parameters need under g++ 12.
  std::string_view body_error_prefix;
};

// Serves until the acceptor is closed or the awaiting task is cancelled. Returns normally when
// the acceptor was closed; an accept error that is not transient ends the loop and is returned.
// Each connection runs on a strand of its own, so the Handler's coroutine and whatever it awaits
// resume one at a time on that strand. Memory stays bounded under abuse: at most
// limits.max_connections connections, each holding at most kFreeHeadBytes of read buffer and
// kFreeBodyBytes of request body beside its answer, plus limits.head_budget for all the long heads
// and limits.body_budget for all the large bodies together.
boost::asio::awaitable<boost::system::error_code> serve(boost::asio::ip::tcp::acceptor acceptor,
                                                        std::shared_ptr<const Handler> handler,
                                                        ServerLimits limits = {});

// A plain answer with the request's version and keep-alive.
Response make_response(const Request& request, boost::beast::http::status status, std::string body = {},
                       std::string_view content_type = "text/plain; charset=utf-8");

}  // namespace qb::http
