#pragma once
// Spans in the form the span assembler holds them, for tests of what it builds from them.

#include <string>
#include <string_view>
#include <vector>

#include "otlp/assemble/span_collector.hpp"
#include "otlp/records.hpp"

namespace qb::otlp::testing {

// The span as if it had come alone in a request, under this scope name and resource. Its ids must
// have usable lengths (16 and 8 bytes).
inline DecodedSpans::Span held_span(const OtlpSpan& span, std::string_view scope = "",
                                    const std::vector<KeyValue>& resource = {}) {
  std::vector<ResourceSpans> request(1);
  request[0].resource = Resource{resource};
  ScopeSpans& ss = request[0].scope_spans.emplace_back();
  ss.scope = InstrumentationScope{std::string(scope), ""};
  ss.spans.push_back(span);
  return std::move(collect_spans(request).spans.at(0));
}

}  // namespace qb::otlp::testing
