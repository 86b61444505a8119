#pragma once
// One span held by the span assembler, with what it shares with the other spans of its request.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "json/value.hpp"
#include "otlp/records.hpp"

namespace qb::otlp {

struct SpanRecord {
  // The name of the span's instrumentation scope ("" without one): one text per ScopeSpans of a
  // request, shared by its spans.
  std::shared_ptr<const std::string> scope;
  OtlpSpan span;
  // attribute_map of the span's resource: built once per ResourceSpans of a request and shared.
  std::shared_ptr<const json::Object> resource;
};

// The spans of one pending trace by span id (the 8 id bytes read big-endian).
using SpanMap = std::unordered_map<std::uint64_t, SpanRecord>;

}  // namespace qb::otlp
