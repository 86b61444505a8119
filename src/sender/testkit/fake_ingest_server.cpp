/*
 * Serves HTTP or HTTPS on a loopback port chosen by the system, with all connections run by one io
 * thread. The accept loop starts a coroutine per connection, which does the TLS handshake if there
 * is one, reads a single request, records it, takes the next scripted answer and closes. The test
 * thread shares the script, the uploads and the connection count with it under one mutex, and a
 * condition variable wakes its waits. Held answers sleep on a timer that belongs to the io thread,
 * so releasing them is posted there.
 */
#include "sender/testkit/fake_ingest_server.hpp"

#include <zstd.h>

#include <deque>
#include <thread>

#include "sender/detail/boost_pch.hpp"

namespace qb::sender::testkit {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Awaited operations return their error code in a tuple instead of throwing, so a client that
// hangs up is an ordinary branch.
constexpr auto as_values = asio::as_tuple(asio::use_awaitable);

std::string header(const http::request<http::string_body>& request, http::field field) {
  const auto it = request.find(field);
  return it == request.end() ? std::string() : std::string(it->value().data(), it->value().size());
}

}  // namespace

struct FakeIngestServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  // With the latest possible expiry it does not fire by itself; cancelling it wakes every exchange
  // waiting on it.
  asio::steady_timer held{io, asio::steady_timer::time_point::max()};  // cancelled by release()
  // Cancelling wakes only waits already begun. This flag lets an answer marked hold that comes
  // after release() go straight out.
  bool released = false;                                                 // io thread only
  std::thread thread;

  mutable std::mutex mutex;  // guards the three below
  std::condition_variable arrived;
  std::deque<ScriptedAnswer> script;
  std::vector<ReceivedUpload> uploads;
  std::size_t connections = 0;

  // Runs on the io thread. Decompression is done before locking; storing the upload and taking its
  // answer share one lock, so a test never sees an upload whose answer is still in the script.
  ScriptedAnswer record(const http::request<http::string_body>& request) {
    ReceivedUpload upload{std::string(request.method_string()), std::string(request.target()),
                          header(request, http::field::authorization), header(request, http::field::content_type),
                          header(request, http::field::content_encoding), header(request, http::field::user_agent)};
    const std::string& body = request.body();
    upload.one_zstd_frame = !body.empty() && ZSTD_findFrameCompressedSize(body.data(), body.size()) == body.size();
    const unsigned long long size = ZSTD_getFrameContentSize(body.data(), body.size());
    // The two sentinels are the largest 64-bit values, so they must be ruled out before the size
    // is used to resize the string.
    if (upload.one_zstd_frame && size != ZSTD_CONTENTSIZE_UNKNOWN && size != ZSTD_CONTENTSIZE_ERROR) {
      upload.json.resize(size);
      const std::size_t n = ZSTD_decompress(upload.json.data(), upload.json.size(), body.data(), body.size());
      if (ZSTD_isError(n)) upload.json.clear();
    }
    std::lock_guard lock(mutex);
    uploads.push_back(std::move(upload));
    arrived.notify_all();
    if (script.empty()) return {};
    ScriptedAnswer answer = std::move(script.front());
    script.pop_front();
    return answer;
  }

  // A template so that the plain socket and the TLS stream share one path. The stream lives in the
  // coroutine frame of serve(), which awaits this one.
  template <class Stream>
  asio::awaitable<void> exchange(Stream& stream) {
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // Beast limits request bodies to 1 MiB by default, and a larger upload would fail to read.
    parser.body_limit(64 * 1024 * 1024);
    auto [read_error, n] = co_await http::async_read(stream, buffer, parser, as_values);
    if (read_error) co_return;
    const ScriptedAnswer answer = record(parser.get());
    // The upload is already recorded here, so wait_for_uploads() can return while the client is
    // still waiting for its answer.
    if (answer.hold && !released) co_await held.async_wait(as_values);
    http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
    if (answer.retry_after) response.set(http::field::retry_after, *answer.retry_after);
    response.body() = "{}";
    response.keep_alive(false);
    // Sets Content-Length from the body, so it must come after the body is assigned.
    response.prepare_payload();
    co_await http::async_write(stream, response, as_values);
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    if (!tls) {
      co_await exchange(socket);
    } else {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
      auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::server, as_values);
      if (!handshake_error) co_await exchange(stream);
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(as_values);
      if (ec) co_return;
      {
        std::lock_guard lock(mutex);
        ++connections;
        arrived.notify_all();
      }
      // Spawned rather than awaited, so a held answer does not stop further connections from being
      // accepted.
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

FakeIngestServer::FakeIngestServer(std::optional<ServerCertificate> certificate) : impl_(std::make_unique<Impl>()) {
  if (certificate) {
    tls_ = true;
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(certificate->cert_pem));
    impl_->tls->use_private_key(asio::buffer(certificate->key_pem), asio::ssl::context::pem);
  }
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Binding to port 0 lets the system choose, so the real port is known only now. Listening starts
  // before the constructor returns, so a client can connect at once.
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeIngestServer::~FakeIngestServer() {
  // Stopping makes run() return despite the pending accept and held answers. The join must finish
  // before impl_ is destroyed, since the thread uses it.
  impl_->io.stop();
  impl_->thread.join();
}

std::string FakeIngestServer::url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

void FakeIngestServer::script(std::vector<ScriptedAnswer> answers) {
  std::lock_guard lock(impl_->mutex);
  for (ScriptedAnswer& answer : answers) impl_->script.push_back(std::move(answer));
}

void FakeIngestServer::release() {
  // Neither the timer nor the flag is guarded by the mutex, so both are touched on the io thread
  // only.
  asio::post(impl_->io, [impl = impl_.get()] {
    impl->released = true;
    impl->held.cancel();
  });
}

bool FakeIngestServer::wait_for_uploads(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  return impl_->arrived.wait_for(lock, limit, [&] { return impl_->uploads.size() >= count; });
}

bool FakeIngestServer::wait_for_connections(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  return impl_->arrived.wait_for(lock, limit, [&] { return impl_->connections >= count; });
}

std::vector<ReceivedUpload> FakeIngestServer::uploads() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->uploads;
}

std::uint16_t closed_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace qb::sender::testkit
