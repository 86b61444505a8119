#include "cli/sdk_connection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>

#include "base/utf8.hpp"
#include "cli/detail/accept_connections.hpp"
#include "cli/detail/listener_quota.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace qb::cli {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto as_values = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kClosed = "quillbrook-agent: connection closed: ";

// The stream behind one buffer of kReadBufferBytes that serves the handshake line and the frames.
template <class Stream>
class BufferedReader {
 public:
  explicit BufferedReader(Stream& stream) : stream_(stream) {}

  // Appends bytes up to and including the first "\n" to `line`, or up to the end of the stream.
  // eof only when the stream ended before a single byte; error::message_size past the bound.
  asio::awaitable<error_code> read_line(std::string& line) {
    for (;;) {
      const char* begin = buffer_.data() + pos_;
      const char* newline = static_cast<const char*>(std::memchr(begin, '\n', end_ - pos_));
      if (newline != nullptr) {
        const std::size_t n = static_cast<std::size_t>(newline - begin) + 1;
        line.append(begin, n);
        pos_ += n;
        co_return error_code{};
      }
      line.append(begin, end_ - pos_);
      pos_ = end_;
      if (line.size() > kMaxHelloLineBytes) co_return asio::error::message_size;
      const error_code ec = co_await fill();
      if (ec == asio::error::eof && !line.empty()) co_return error_code{};
      if (ec) co_return ec;
    }
  }

  // Fills dst[0, n) or stops at the first error; `got` counts the bytes that arrived.
  asio::awaitable<error_code> read_exact(char* dst, std::size_t n, std::size_t& got) {
    got = 0;
    for (;;) {
      const std::size_t take = std::min(n - got, end_ - pos_);
      std::memcpy(dst + got, buffer_.data() + pos_, take);
      pos_ += take;
      got += take;
      if (got == n) co_return error_code{};
      if (n - got >= buffer_.size() && !ended_) {
        // Large payloads go straight into their own buffer instead of through ours.
        auto [ec, read] = co_await asio::async_read(stream_, asio::buffer(dst + got, n - got), as_values);
        got += read;
        co_return ec;
      }
      if (const error_code ec = co_await fill()) co_return ec;
    }
  }

 private:
  asio::awaitable<error_code> fill() {
    pos_ = end_ = 0;
    // The end is final. Asking the socket again would also hang: its edge-triggered reactor has
    // already reported the end and will not wake the reader a second time.
    if (ended_) co_return asio::error::eof;
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buffer_), as_values);
    end_ = n;
    if (!ec && n == 0) ec = asio::error::eof;
    ended_ = ec == asio::error::eof;
    co_return ec;
  }

  Stream& stream_;
  std::array<char, kReadBufferBytes> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
};

// The capacity to give a payload of `length` bytes that must hold `needed`: the smallest length / 2^i
// that does. Each such step at least doubles the last, so the string allocates exactly it (smaller
// steps would be rounded up to double), and the last step is exactly the frame's length.
std::size_t payload_capacity(std::size_t needed, std::size_t length) {
  std::size_t capacity = length;
  while (capacity / 2 >= needed) capacity /= 2;
  return capacity;
}

// Takes `n` more bytes of the listener's budget for the frame, waiting on the connection's strand
// until they fit. Nothing is read meanwhile, so the sender is held back by the socket's flow control.
asio::awaitable<void> reserve_bytes(detail::FrameReservation& reservation, std::size_t n) {
  auto wait = std::chrono::milliseconds(1);
  while (!reservation.take(n)) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(as_values);
    wait = std::min(wait * 2, std::chrono::milliseconds(50));
  }
}

// Holds the connection counted open for as long as its task lives, including when the task's frame
// is destroyed unfinished at shutdown.
class OpenConnection {
 public:
  explicit OpenConnection(protocol::ActivityTracker& tracker) : tracker_(tracker) {}
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;
  ~OpenConnection() { tracker_.connection_closed(); }

 private:
  protocol::ActivityTracker& tracker_;
};

// Holds the connection's place under the listener's cap for as long as its task lives.
class QuotaPlace {
 public:
  explicit QuotaPlace(detail::ListenerQuota& quota) : quota_(quota) {}
  QuotaPlace(const QuotaPlace&) = delete;
  QuotaPlace& operator=(const QuotaPlace&) = delete;
  ~QuotaPlace() { quota_.close(); }

 private:
  detail::ListenerQuota& quota_;
};

// The conversation up to the end of the connection. Returns the failure to report, or nothing for
// the quiet ends (stream closed before the line or at a frame boundary, refused protocol).
template <class Stream>
asio::awaitable<std::optional<std::string>> converse(Stream& stream, protocol::TraceSink& sink,
                                                     protocol::ActivityTracker& tracker,
                                                     detail::ListenerQuota& quota) {
  BufferedReader<Stream> reader(stream);

  std::string line;
  if (const error_code ec = co_await reader.read_line(line)) {
    if (ec == asio::error::eof) co_return std::nullopt;
    if (ec == asio::error::message_size) co_return fmt::format("handshake line over {} bytes", kMaxHelloLineBytes);
    co_return io_error(ec).message;
  }
  if (!base::is_valid_utf8(line)) co_return std::string("stream did not contain valid UTF-8");
  auto hello = protocol::read_hello(line);
  if (!hello) co_return std::move(hello.error().message);

  const std::string answer = handshake_answer(*hello);
  auto [wec, written] = co_await asio::async_write(stream, asio::buffer(answer), as_values);
  if (wec) co_return io_error(wec).message;
  if (written != answer.size()) co_return std::string("failed to write whole buffer");
  if (hello->protocol != protocol::kProtocolVersion) co_return std::nullopt;

  for (;;) {
    std::array<unsigned char, 4> header{};
    std::size_t got = 0;
    if (const error_code ec = co_await reader.read_exact(reinterpret_cast<char*>(header.data()), 4, got)) {
      if (ec == asio::error::eof) co_return std::nullopt;  // how an SDK says goodbye, even mid-header
      co_return io_error(ec).message;
    }
    const std::uint32_t length = std::uint32_t{header[0]} << 24 | std::uint32_t{header[1]} << 16 |
                                 std::uint32_t{header[2]} << 8 | std::uint32_t{header[3]};
    if (length > kMaxFrameBytes) [[unlikely]] {
      co_return fmt::format("frame of {} bytes", length);  // refused before a byte of it is read
    }
    // The budget is charged with the buffer as it grows, not with the announced length: a sender
    // that announces a large frame and sends little of it holds little.
    detail::FrameReservation reservation(quota);
    std::size_t charged = 0;
    std::string payload;
    while (payload.size() < length) {
      const std::size_t before = payload.size();
      const std::size_t take = std::min({kReadChunkBytes, std::max(kFirstReadBytes, before), length - before});
      if (charged < before + take) {
        const std::size_t capacity = payload_capacity(before + take, length);
        co_await reserve_bytes(reservation, capacity - charged);
        charged = capacity;
        payload.reserve(capacity);
      }
      payload.resize(before + take);  // within the capacity: touches only the bytes about to arrive
      if (const error_code ec = co_await reader.read_exact(payload.data() + before, take, got)) {
        if (ec == asio::error::eof) {
          co_return fmt::format("stream ended {} bytes into a frame of {} bytes", before + got, length);
        }
        co_return io_error(ec).message;
      }
    }
    tracker.touch();
    sink.push(protocol::Batch{hello->max_traces, hello->thresholds, std::move(payload)});
  }
}

}  // namespace

std::string handshake_answer(const protocol::Hello& hello) {
  json::Object answer;
  if (hello.protocol == protocol::kProtocolVersion) {
    answer.set("ok", true);
  } else {
    answer.set("error", fmt::format("protocol {} expected, got {}", protocol::kProtocolVersion, hello.protocol));
    answer.set("ok", false);
  }
  std::string text = json::to_compact(json::Value(std::move(answer)));
  text.push_back('\n');
  return text;
}

asio::awaitable<IoError> accept_loop(SdkListener listener, std::shared_ptr<protocol::TraceSink> sink,
                                     protocol::ActivityTracker tracker, ErrorLog log, SdkLimits limits) {
  if (auto* unix_listener = std::get_if<UnixListener>(&listener)) {
    co_return co_await detail::accept_connections(std::move(unix_listener->acceptor), std::move(sink),
                                                  std::move(tracker), std::move(log), limits);
  }
  co_return co_await detail::accept_connections(std::move(std::get<TcpListener>(listener).acceptor), std::move(sink),
                                                std::move(tracker), std::move(log), limits);
}

template <class Stream>
void spawn_connection(Stream stream, std::shared_ptr<protocol::TraceSink> sink, protocol::ActivityTracker tracker,
                      ErrorLog log, std::shared_ptr<detail::ListenerQuota> quota) {
  tracker.connection_opened();
  // A strand per connection, as for the HTTP connections: the connection has no timer today, but
  // anything added to it later (a time-out, a close from the listener) then runs in turn with it.
  const auto strand = asio::make_strand(stream.get_executor());
  asio::co_spawn(strand, serve_connection(std::move(stream), std::move(sink), std::move(tracker), log, std::move(quota)),
                 [log](std::exception_ptr e) {
                   if (e) log.line(fmt::format("{}{}", kClosed, exception_text(e)));
                 });
}

template <class Stream>
asio::awaitable<void> serve_connection(Stream stream, std::shared_ptr<protocol::TraceSink> sink,
                                       protocol::ActivityTracker tracker, ErrorLog log,
                                       std::shared_ptr<detail::ListenerQuota> quota) {
  const OpenConnection counted(tracker);
  const QuotaPlace placed(*quota);
  const std::optional<std::string> failure = co_await converse(stream, *sink, tracker, *quota);
  error_code ignored;
  stream.close(ignored);
  if (failure) log.line(fmt::format("{}{}", kClosed, *failure));
}

template void spawn_connection(UnixStream, std::shared_ptr<protocol::TraceSink>, protocol::ActivityTracker, ErrorLog,
                               std::shared_ptr<detail::ListenerQuota>);
template void spawn_connection(TcpStream, std::shared_ptr<protocol::TraceSink>, protocol::ActivityTracker, ErrorLog,
                               std::shared_ptr<detail::ListenerQuota>);
template asio::awaitable<void> serve_connection(UnixStream, std::shared_ptr<protocol::TraceSink>,
                                                protocol::ActivityTracker, ErrorLog,
                                                std::shared_ptr<detail::ListenerQuota>);
template asio::awaitable<void> serve_connection(TcpStream, std::shared_ptr<protocol::TraceSink>,
                                                protocol::ActivityTracker, ErrorLog,
                                                std::shared_ptr<detail::ListenerQuota>);

}  // namespace qb::cli
