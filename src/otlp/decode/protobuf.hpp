#pragma once
// The protobuf decoder of OTLP trace exports: one ExportTraceServiceRequest from a byte string,
// reduced to the fields in otlp/records.hpp.
//
// Standard wire format rules with these particulars: a listed field must come with its own wire
// type; every other field (of any number, groups included) is skipped by its framing alone; a
// repeated nested message is merged into the first (its lists grow, its scalars are overwritten),
// and in an attribute value a repeated array or key-value list appends to the one already held.
// Nesting is bounded: the request's fields are read with a budget of 100 levels, each nested
// message (and each skipped group) takes one, so neither deep input nor a long one can recurse
// further. Every cost is linear in the input.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "otlp/decode/span_visitor.hpp"
#include "otlp/records.hpp"

namespace qb::otlp {

inline constexpr int kProtobufNestingBudget = 100;

// Why decoding stopped, and where: `path` holds (message, field) for every listed field that
// encloses the failure, innermost first. A failure while reading a key or skipping an unlisted
// field adds no level for its own message.
struct ProtobufError {
  std::string description;  // "buffer underflow", "invalid wire type: Varint (expected SixtyFourBit)", ...
  std::vector<std::pair<std::string_view, std::string_view>> path;  // static names

  // "failed to decode Protobuf message: " then "{message}.{field}: " per level, then the description.
  [[nodiscard]] std::string text() const;
};

// Decodes the whole byte string as one request; the first error ends decoding and nothing of the
// request is returned. An empty string is a request without resource spans.
[[nodiscard]] std::expected<ExportTraceServiceRequest, ProtobufError> decode_export_request(std::string_view bytes);

// The same decoding, with the same errors, handing the spans to `spans` one at a time (see
// otlp/decode/span_visitor.hpp) as views into `bytes`, instead of building the request.
[[nodiscard]] std::expected<void, ProtobufError> decode_export_request(std::string_view bytes, SpanVisitor& spans);

}  // namespace qb::otlp
