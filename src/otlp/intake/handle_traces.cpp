#include "otlp/intake/handle_traces.hpp"

#include "otlp/decode/decode_request.hpp"

namespace qb::otlp {
namespace {

namespace bhttp = boost::beast::http;

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

std::optional<std::string_view> first_value(const http::Request& request, bhttp::field field) {
  const auto it = request.find(field);
  if (it == request.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

}  // namespace

http::Response handle_traces(OtlpState& state, const http::Request& request) {
  state.tracker.touch();
  const RequestHeaders headers{first_value(request, bhttp::field::content_encoding),
                               first_value(request, bhttp::field::content_type)};
  SpanCollector spans;
  const auto decoded = decode_request(headers, request.body(), spans);
  if (!decoded) {
    const bool too_large = decoded.error().kind == DecodeFailure::Kind::kTooLarge;
    return http::make_response(request, too_large ? bhttp::status::payload_too_large : bhttp::status::bad_request,
                                decoded.error().text, kPlainText);
  }
  // A poisoned lock refuses the spans; the exporter is answered as usual all the same, since
  // nothing it could do would help.
  (void)state.assembler->run(
      [&](SpanAssembler& assembler) { assembler.ingest(std::move(spans).finish(), state.now()); });
  if (is_json_content(headers.content_type)) {
    return http::make_response(request, bhttp::status::ok, "{}", "application/json");
  }
  return http::make_response(request, bhttp::status::ok, {}, "application/x-protobuf");
}

}  // namespace qb::otlp
