// The one translation unit of the sender that speaks Asio and Beast. Each upload runs a small
// coroutine on an io_context of its own, on the sender thread, and returns when the exchange is
// over: the sender does one thing at a time, so nothing here needs to outlive a call.
//
// The whole-call time-out is a watchdog timer beside the exchange: when it fires it cancels the
// name resolution and closes the socket, so whatever step is pending fails and the exchange ends.
// (A name lookup that the system resolver is still blocked in ends when the resolver gives up.)

#include "sender/upload_client.hpp"

#include <openssl/ssl.h>

#include <exception>
#include <optional>

#include "sender/cloud_url.hpp"
#include "sender/detail/boost_pch.hpp"

namespace qb::sender {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto as_values = asio::as_tuple(asio::use_awaitable);

// What one exchange uses. It lives in upload() until the io_context has run dry, so the
// watchdog's handler can never reach a destroyed socket.
struct Connection {
  Connection(asio::io_context& io, asio::ssl::context& tls) : resolver(io), stream(io, tls) {}

  void abort() {
    resolver.cancel();
    beast::error_code ignored;
    stream.next_layer().close(ignored);
  }

  tcp::resolver resolver;
  asio::ssl::stream<tcp::socket> stream;  // its next layer is the plain socket for http://
};

template <class Stream>
asio::awaitable<UploadOutcome> post(Stream& stream, const CloudUrl& url, const std::string& authorization,
                                    std::string_view body) {
  // The body is sent from the caller's buffer: a spool file can be megabytes.
  http::request<http::span_body<const char>> request{http::verb::post, url.target, 11};
  request.set(http::field::host, url.host_header);
  request.set(http::field::authorization, authorization);
  request.set(http::field::content_type, "application/json");
  request.set(http::field::content_encoding, "zstd");
  request.set(http::field::user_agent, kUserAgent);
  request.keep_alive(false);
  request.body() = {body.data(), body.size()};
  request.prepare_payload();
  auto [write_error, written] = co_await http::async_write(stream, request, as_values);
  if (write_error) co_return Retry{};

  // Only the status line and headers matter; the body is never read. Interim 1xx answers are
  // skipped to reach the final one.
  beast::flat_buffer buffer;
  for (;;) {
    http::response_parser<http::empty_body> parser;
    auto [read_error, read] = co_await http::async_read_header(stream, buffer, parser, as_values);
    if (read_error) co_return Retry{};
    const auto& response = parser.get();
    const unsigned status = response.result_int();
    if (status >= 100 && status < 200) continue;
    std::optional<std::string_view> retry_after;
    if (const auto it = response.find(http::field::retry_after); it != response.end()) {
      retry_after = std::string_view(it->value().data(), it->value().size());
    }
    co_return classify_answer(status, retry_after);
  }
}

asio::awaitable<UploadOutcome> exchange(Connection& connection, const CloudUrl& url, const std::string& authorization,
                                        std::string_view body) {
  auto [resolve_error, endpoints] = co_await connection.resolver.async_resolve(url.host, url.port, as_values);
  if (resolve_error) co_return Retry{};
  tcp::socket& socket = connection.stream.next_layer();
  auto [connect_error, endpoint] = co_await asio::async_connect(socket, endpoints, as_values);
  if (connect_error) co_return Retry{};
  if (!url.tls) co_return co_await post(socket, url, authorization, body);

  // SNI names host names only; a certificate for an IP literal is checked by its address.
  if (!url.host_is_address && SSL_set_tlsext_host_name(connection.stream.native_handle(), url.host.c_str()) != 1) {
    co_return Retry{};
  }
  connection.stream.set_verify_mode(asio::ssl::verify_peer);
  connection.stream.set_verify_callback(asio::ssl::host_name_verification(url.host));
  auto [handshake_error] = co_await connection.stream.async_handshake(asio::ssl::stream_base::client, as_values);
  if (handshake_error) co_return Retry{};
  co_return co_await post(connection.stream, url, authorization, body);
}

}  // namespace

struct UploadClient::Impl {
  std::expected<CloudUrl, std::string> url;
  std::string authorization;
  std::chrono::nanoseconds timeout;
  asio::ssl::context tls{asio::ssl::context::tls_client};
};

UploadClient::UploadClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UploadClient::UploadClient(UploadClient&&) noexcept = default;
UploadClient& UploadClient::operator=(UploadClient&&) noexcept = default;
UploadClient::~UploadClient() = default;

std::expected<UploadClient, SenderError> UploadClient::create(std::string_view base_url, std::string key,
                                                              std::chrono::nanoseconds timeout) {
  try {
    auto impl = std::make_unique<Impl>();
    impl->url = parse_cloud_url(base_url);
    impl->authorization = "Bearer " + key;
    impl->timeout = timeout;
    impl->tls.set_default_verify_paths();
    impl->tls.set_verify_mode(asio::ssl::verify_peer);
    return UploadClient(std::move(impl));
  } catch (const std::exception& e) {  // OpenSSL could not build the context or read the trust store
    return std::unexpected(SenderError{SenderError::Kind::kClient, std::string("can't set up TLS: ") + e.what()});
  }
}

UploadOutcome UploadClient::upload(std::string_view body) {
  if (!impl_->url) return Retry{};
  try {
    asio::io_context io;
    Connection connection(io, impl_->tls);
    asio::steady_timer watchdog(io, impl_->timeout);
    watchdog.async_wait([&connection](const beast::error_code& ec) {
      if (!ec) connection.abort();
    });
    std::optional<UploadOutcome> outcome;
    asio::co_spawn(io, exchange(connection, *impl_->url, impl_->authorization, body),
                   [&](std::exception_ptr error, UploadOutcome result) {
                     watchdog.cancel();
                     if (!error) outcome = result;
                   });
    io.run();
    return outcome.value_or(Retry{});
  } catch (const std::exception&) {  // Asio or Beast threw: treated as a failed connection
    return Retry{};
  }
}

}  // namespace qb::sender
