#include "otlp/intake/handle_traces.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace qb::otlp {
namespace {

namespace bhttp = boost::beast::http;

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::size_t kProtobufCostPerByte = 5;
constexpr std::size_t kJsonCostPerByte = 6;

std::optional<std::string_view> first_value(const http::Request& request, bhttp::field field) {
  const auto it = request.find(field);
  if (it == request.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

RequestHeaders headers_of(const http::Request& request) {
  return RequestHeaders{first_value(request, bhttp::field::content_encoding),
                        first_value(request, bhttp::field::content_type)};
}

http::Response answer_failure(const http::Request& request, const DecodeFailure& failure) {
  const bool too_large = failure.kind == DecodeFailure::Kind::kTooLarge;
  return http::make_response(request, too_large ? bhttp::status::payload_too_large : bhttp::status::bad_request,
                             failure.text, kPlainText);
}

http::Response answer_taken(const http::Request& request, const RequestHeaders& headers) {
  if (is_json_content(headers.content_type)) {
    return http::make_response(request, bhttp::status::ok, "{}", "application/json");
  }
  return http::make_response(request, bhttp::status::ok, {}, "application/x-protobuf");
}

// Inflates, decodes and files the request's spans with the assembler, which keeps the lease until
// its next drain. Whatever it decoded is dropped on a failure, before it returns, with the lease.
// False when the assembler's lock is poisoned: the spans were refused, and will never be stored.
std::expected<bool, DecodeFailure> decode_and_file(OtlpState& state, const RequestHeaders& headers,
                                                   std::string_view body, IntakeBudget::Lease lease) {
  auto inflated = inflate_body(headers, body);
  if (!inflated) return std::unexpected(std::move(inflated.error()));
  SpanCollector spans;
  const auto decoded = decode_inflated(headers, *inflated ? std::string_view(**inflated) : body, spans);
  if (!decoded) return std::unexpected(decoded.error());
  return state.assembler->run_keeping(std::move(lease), [&](SpanAssembler& assembler) {
    assembler.ingest(std::move(spans).finish(), state.now());
  });
}

// The size that a gzip member says its data has (ISIZE, its last four bytes, little-endian).
std::size_t gzip_trailer_size(std::string_view body) {
  if (body.size() < 18) return 0;  // shorter than a gzip member's header and trailer
  std::uint32_t size = 0;
  for (int i = 0; i < 4; ++i) size |= std::uint32_t{static_cast<unsigned char>(body[body.size() - 4 + i])} << (8 * i);
  return size;
}

}  // namespace

std::size_t decoding_cost(const RequestHeaders& headers, std::string_view body) {
  const std::size_t per_byte = is_json_content(headers.content_type) ? kJsonCostPerByte : kProtobufCostPerByte;
  if (!is_gzip_encoding(headers.content_encoding)) return body.size() * per_byte;
  const std::size_t inflated = std::clamp(gzip_trailer_size(body), body.size(), kMaxBodyBytes);
  return inflated * (per_byte + 1);
}

boost::asio::awaitable<http::Response> take_traces(OtlpState state, http::Request request) {
  state.tracker.touch();
  const RequestHeaders headers = headers_of(request);
  std::optional<IntakeBudget::Lease> lease = co_await state.budget->acquire(decoding_cost(headers, request.body()));
  if (!lease) {
    // Paused: the writer's queue has no room for what the sweep drained (see SweepBacklog).
    const std::string_view reason = state.budget->paused() ? "the agent is behind storing traces: retry later"
                                                           : "the agent is busy decoding other requests: retry later";
    http::Response res =
        http::make_response(request, bhttp::status::service_unavailable, std::string(reason), kPlainText);
    res.set(bhttp::field::retry_after, kRetryAfterSeconds);
    co_return res;
  }
  const auto filed = decode_and_file(state, headers, request.body(), std::move(*lease));
  if (!filed) co_return answer_failure(request, filed.error());
  // A 200 promises the spans will be stored; after a poisoned lock none will be until a restart, and
  // no retry helps, so the exporter is told it failed (a 500 it does not send again).
  if (!*filed) {
    co_return http::make_response(request, bhttp::status::internal_server_error, std::string(kNoLongerTaking),
                                  kPlainText);
  }
  co_return answer_taken(request, headers);
}

}  // namespace qb::otlp
