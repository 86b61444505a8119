#pragma once
// From the body of one POST /v1/traces to its decoded resource spans: gzip or not by the
// Content-Encoding, OTLP/JSON or protobuf by the Content-Type.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "otlp/decode/span_visitor.hpp"

namespace qb::otlp {

// The largest body taken, as received (compressed or not), and the most a gzip body may expand to.
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024 * 1024;

// How a body that cannot be taken is answered: the text starts with the prefix, then says why. A
// body over the limit gets kBodyTooLargeText, also when it is the decompressed data that is over it.
inline constexpr std::string_view kBodyErrorPrefix = "Failed to buffer the request body: ";
inline constexpr std::string_view kBodyTooLargeText = "Failed to buffer the request body: length limit exceeded";

// The first value of each header that decoding looks at; absent when the request has none.
struct RequestHeaders {
  std::optional<std::string_view> content_encoding;
  std::optional<std::string_view> content_type;
};

// The body is gzip exactly when Content-Encoding is "gzip" in any letter case (and nothing else:
// "x-gzip", "gzip, br" and the like leave the body as it is).
[[nodiscard]] bool is_gzip_encoding(std::optional<std::string_view> content_encoding);
// The body is OTLP/JSON when Content-Type starts with "application/json", letter case as written
// (so "application/json; charset=utf-8" and "application/json-seq" too); anything else is protobuf.
[[nodiscard]] bool is_json_content(std::optional<std::string_view> content_type);

struct DecodeFailure {
  enum class Kind {
    kBadRequest,  // 400 with `text`: "gzip: ...", "JSON: ..." or "protobuf: ..."
    kTooLarge,    // 413 with kBodyTooLargeText: the gzip data expands past kMaxBodyBytes
  };
  Kind kind = Kind::kBadRequest;
  std::string text;
};

// The body as the decoders read it: the first gzip member decompressed when Content-Encoding says
// gzip (an absent value then), else nothing (read `body` itself). The failures are decode_request's.
[[nodiscard]] std::expected<std::optional<std::string>, DecodeFailure> inflate_body(const RequestHeaders& headers,
                                                                                  std::string_view body);

// Decodes a body that inflate_body has already handled, as decode_request does.
[[nodiscard]] std::expected<void, DecodeFailure> decode_inflated(const RequestHeaders& headers, std::string_view data,
                                                                 SpanVisitor& spans);

// Decodes one request body, handing its spans to `spans` as they are read. JSON: the top-level
// "resourceSpans" array (or, only when that member is absent, "resource_spans"), each element as
// resource_spans_from_json reads it; a document without such an array is an empty request.
// Protobuf: one ExportTraceServiceRequest. Only the first gzip member is read. On a failure
// `spans` may have had part of the request: the caller drops what it built.
[[nodiscard]] std::expected<void, DecodeFailure> decode_request(const RequestHeaders& headers, std::string_view body,
                                                                SpanVisitor& spans);

}  // namespace qb::otlp
