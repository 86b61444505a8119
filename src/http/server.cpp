#include "http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>

#include "http/detail/connection_registry.hpp"
#include "http/detail/byte_budget.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <limits>

namespace qb::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto as_values = asio::as_tuple(asio::use_awaitable);

// Errors of accept() that only this moment causes (out of descriptors or memory, a peer that gave
// up before we took it): the loop pauses briefly and goes on rather than ending the server.
bool transient_accept_error(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EPERM: case EPROTO:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

// Writes a plain-text answer after which the connection closes: the last word to a peer whose
// request could not be served.
asio::awaitable<void> send_closing_answer(beast::tcp_stream& stream, Response& res, const ServerLimits& limits) {
  res.version(11);
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.prepare_payload();
  stream.expires_after(limits.idle_timeout);
  co_await bhttp::async_write(stream, res, as_values);
}

// Answers what could still be answered after a failed read: an oversized body gets 413, an
// oversized head 431, and with a body error prefix a body that the parser refused gets 400;
// anything else (the peer went away, a time-out, a garbled header) just ends the connection.
asio::awaitable<void> answer_read_error(beast::tcp_stream& stream, const boost::system::error_code& ec,
                                        bool header_done, const ServerLimits& limits) {
  const bool parser_error = ec.category() == bhttp::make_error_code(bhttp::error::body_limit).category();
  Response res;
  if (ec == bhttp::error::body_limit) {
    res.result(bhttp::status::payload_too_large);
    res.body() = limits.body_error_prefix.empty() ? "request body too large"
                                                  : std::string(limits.body_error_prefix) + "length limit exceeded";
  } else if (ec == bhttp::error::header_limit) {
    res.result(bhttp::status::request_header_fields_too_large);
    res.body() = "request head too large";
  } else if (!limits.body_error_prefix.empty() && header_done && parser_error && ec != bhttp::error::end_of_stream &&
             ec != bhttp::error::partial_message) {
    res.result(bhttp::status::bad_request);
    res.body() = std::string(limits.body_error_prefix) + ec.message();
  } else {
    co_return;
  }
  co_await send_closing_answer(stream, res, limits);
}

// Closing a socket with unread bytes in it makes the kernel reset the connection, and a client
// still sending (the rest of a head or body that was refused) may then lose the answer before
// reading it. So after the last answer the server reads and drops what the peer still sends, until
// it closes, for a bounded time and number of bytes: at least the body limit, so that a client
// whose body was refused for the body budget hears why (an exporter retries a 503, not a reset).
asio::awaitable<void> discard_until_closed(beast::tcp_stream& stream, const ServerLimits& limits) {
  const std::size_t most = std::max<std::size_t>(16 * 1024 * 1024, limits.body_limit);
  stream.expires_after(std::chrono::seconds(2));
  std::array<char, 16 * 1024> sink;
  for (std::size_t discarded = 0; discarded < most;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), as_values);
    if (ec) break;
    discarded += n;
  }
}

// What one listener's connections share: their registry (for the connection cap) and the budgets
// of their unfinished heads and of their bodies.
struct Listener {
  explicit Listener(const ServerLimits& limits)
      : connections(limits.max_connections), heads(limits.head_budget), bodies(limits.body_budget) {}
  detail::ConnectionRegistry connections;
  detail::ByteBudget heads;
  detail::ByteBudget bodies;
};

// Makes the reservation cover what a buffer holds beyond its free part: `bytes` in all.
bool reserve_for(detail::ByteReservation& reservation, std::size_t bytes, std::size_t free = kFreeHeadBytes) {
  return reservation.resize(bytes > free ? bytes - free : 0);
}

// Beast's field table cannot hold a field name or value of 64 KiB or more, and its parser throws
// from deep inside the read, where the connection can no longer answer. Such a head is within our
// limit only in bytes: this parser refuses the field as a head too large (431), in the head and in
// a chunked body's trailer alike.
class RequestParser : public bhttp::request_parser<bhttp::string_body> {
  static constexpr std::size_t kLongestField = std::numeric_limits<std::uint16_t>::max() - 2;

  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     boost::system::error_code& ec) override {
    if (name_string.size() > kLongestField || value.size() > kLongestField) {
      ec = bhttp::error::header_limit;
      return;
    }
    get().insert(name, name_string, value);
  }
};

// Long heads and large bodies share budgets of their own; one that ran out is named in the 503.
constexpr const char* kHeadsOverBudget = "too many long request heads at once";
constexpr const char* kBodiesOverBudget = "too many large request bodies at once";

struct ReadResult {
  boost::system::error_code ec;
  const char* over_budget = nullptr;  // the 503's text when the head or body found its budget spent
};

// Reads a request head. The buffer may always hold kFreeHeadBytes; beyond that it grows only by
// what the reservation takes from the listener's budget, doubling so that a head of n bytes costs
// a logarithmic number of steps, and never past the head limit (where the parser gives up).
asio::awaitable<ReadResult> read_head(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                                      detail::ByteReservation& reservation, const ServerLimits& limits) {
  // A buffer still holding bytes of a pipelined request may be larger than the free part.
  if (!reserve_for(reservation, buffer.capacity())) co_return ReadResult{{}, kHeadsOverBudget};
  const std::size_t most = std::max(limits.head_limit, kFreeHeadBytes);
  while (!parser.is_header_done()) {
    std::size_t allowed = kFreeHeadBytes + reservation.bytes();
    if (buffer.size() >= allowed) {
      if (allowed >= most) co_return ReadResult{bhttp::error::header_limit};
      allowed = std::min(2 * allowed, most);
      if (!reserve_for(reservation, allowed)) co_return ReadResult{{}, kHeadsOverBudget};
    }
    buffer.max_size(allowed);
    // The parser takes nothing of a head until it is whole, so one read_some reads until the head
    // ends or the buffer is full; full, the loop grows it and reads on.
    auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, parser, as_values);
    if (ec == bhttp::error::buffer_overflow && buffer.size() >= allowed) continue;
    if (ec) co_return ReadResult{ec};
  }
  co_return ReadResult{};
}

// Reads the rest of the request. Its body is charged to the listener's body budget as its bytes
// arrive, not as announced: a length that the client never sends costs nothing. One read adds at
// most a read buffer's worth, so a body passes the budget by at most that before it is refused.
asio::awaitable<ReadResult> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                                      detail::ByteReservation& share) {
  for (;;) {
    if (!reserve_for(share, parser.get().body().size(), kFreeBodyBytes)) co_return ReadResult{{}, kBodiesOverBudget};
    if (parser.is_done()) co_return ReadResult{};
    auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, parser, as_values);
    if (ec) co_return ReadResult{ec};
  }
}

// Frees the read buffer (and its share of the budget) before the connection spends its last
// seconds answering and draining a peer that may hold it.
void release_buffer(beast::flat_buffer& buffer, detail::ByteReservation& reservation) {
  buffer.clear();
  buffer.shrink_to_fit();
  (void)reservation.resize(0);
}

asio::awaitable<void> answer_over_budget(beast::tcp_stream& stream, const char* text, const ServerLimits& limits) {
  Response res{bhttp::status::service_unavailable, 11};
  res.set(bhttp::field::retry_after, "1");  // OTLP exporters retry a 503 after this; so may a browser's user
  res.body() = text;
  co_await send_closing_answer(stream, res, limits);
}

asio::awaitable<void> serve_connection(beast::tcp_stream stream, std::shared_ptr<const Handler> handler,
                                       ServerLimits limits, std::shared_ptr<Listener> listener,
                                       detail::ConnectionRegistry::EntryPtr entry) {
  detail::RegisteredConnection registered(
      std::shared_ptr<detail::ConnectionRegistry>(listener, &listener->connections), std::move(entry), stream);
  detail::ByteReservation reservation(listener->heads);
  // The request body's share, held from its first bytes until the handler is done with the body.
  detail::ByteReservation body_share(listener->bodies);
  beast::flat_buffer buffer;  // bytes read past one request belong to the next; freed before the reservation
  for (;;) {
    registered.set_waiting(true);
    stream.expires_after(limits.idle_timeout);
    RequestParser parser;
    parser.body_limit(limits.body_limit);  // before the first byte arrives
    parser.header_limit(static_cast<std::uint32_t>(limits.head_limit));
    ReadResult read = co_await read_head(stream, buffer, parser, reservation, limits);
    if (!read.ec && !read.over_budget) read = co_await read_body(stream, buffer, parser, body_share);
    if (read.over_budget || read.ec) {
      release_buffer(buffer, reservation);
      std::string().swap(parser.get().body());
      (void)body_share.resize(0);
      if (read.over_budget) {
        co_await answer_over_budget(stream, read.over_budget, limits);
      } else {
        co_await answer_read_error(stream, read.ec, parser.is_header_done(), limits);
      }
      break;
    }
    registered.set_waiting(false);
    // A long head grew the buffer; a kept-alive connection need not keep that memory, nor its
    // share of the budget.
    if (buffer.capacity() > kFreeHeadBytes) buffer.shrink_to_fit();
    (void)reserve_for(reservation, buffer.capacity());
    stream.expires_never();  // the handler may take its time on the blocking pool
    Response res = co_await handler->answer(parser.release());
    (void)body_share.resize(0);
    // A handler that set the length itself keeps it: the answer to a HEAD request names the
    // length of the body it leaves out.
    if (!res.has_content_length() && !res.chunked()) res.prepare_payload();
    stream.expires_after(limits.idle_timeout);
    auto [wec, nw] = co_await bhttp::async_write(stream, res, as_values);
    if (wec || !res.keep_alive()) break;
  }
  release_buffer(buffer, reservation);  // the body's share went back with the body, above
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  co_await discard_until_closed(stream, limits);
}

// A new strand for a connection. Over the io_context's own executor where there is one: a strand
// over the type-erased executor is too large to be held in place by the type-erased executor that
// wraps it again, so every copy of the connection's executor (several per request) would share a
// heap object, and every step would pass through two layers of type erasure.
asio::any_io_executor connection_strand(const asio::any_io_executor& ex) {
  if (const auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(ex);
}

}  // namespace

Response make_response(const Request& request, bhttp::status status, std::string body, std::string_view content_type) {
  Response res{status, request.version()};
  res.keep_alive(request.keep_alive());
  if (!content_type.empty()) res.set(bhttp::field::content_type, content_type);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

asio::awaitable<boost::system::error_code> serve(tcp::acceptor acceptor, std::shared_ptr<const Handler> handler,
                                                 ServerLimits limits) {
  const auto listener = std::make_shared<Listener>(limits);
  for (;;) {
    // Each connection lives on a strand of its own: its coroutine, its stream's time-out timer and
    // whatever it awaits resume there one at a time. Without it the timer's handler, which closes
    // the socket, could run on one I/O thread while the connection's next read starts on another.
    auto [ec, socket] = co_await acceptor.async_accept(connection_strand(acceptor.get_executor()), as_values);
    if (ec == asio::error::operation_aborted) co_return boost::system::error_code{};  // closed: stopping
    if (ec) {
      if (!transient_accept_error(ec)) co_return ec;
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(as_values);
      continue;
    }
    const auto strand = socket.get_executor();
    auto entry = listener->connections.admit(strand);
    if (!entry) continue;  // at the cap with every connection being answered: this one is closed
    asio::co_spawn(strand,
                   serve_connection(beast::tcp_stream(std::move(socket)), handler, limits, listener, std::move(entry)),
                   [](std::exception_ptr e) {
                     // The edge of one connection: whatever Beast or Asio threw ends only it.
                     if (e) {
                       try { std::rethrow_exception(e); } catch (...) {}
                     }
                   });
  }
}

}  // namespace qb::http
