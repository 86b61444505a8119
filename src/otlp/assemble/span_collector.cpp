/*
 * Builds span records while a request is being visited. Each span becomes a record at once,
 * holding a shared pointer to its scope, which in turn points to its resource. Both are still
 * unfilled at that moment, so the calls must nest: resource opened, scope opened, spans, scope
 * closed, resource closed. The records are complete only after those closes.
 */
#include "otlp/assemble/span_collector.hpp"

#include "json/writer.hpp"

namespace qb::otlp {
namespace {

std::uint64_t read_be(std::string_view bytes) {
  std::uint64_t v = 0;
  for (const char c : bytes) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

}  // namespace

// A new object each time, not a cleared one, because records of the previous resource still point
// to the old one.
void SpanCollector::open_resource() { resource_ = std::make_shared<SpanResource>(); }

template <class Text>
void SpanCollector::describe_resource(std::span<const BasicKeyValue<Text>> attributes) {
  std::string scratch;
  const auto service = attribute_text(find_attribute(attributes, "service.name"), scratch);
  // A missing name and one that is not text, such as the integer 5, both end up under this one
  // service.
  resource_->service = service ? std::string(*service) : std::string("unknown_service");
  for (const std::string_view key :
       {"telemetry.sdk.language", "process.runtime.name", "process.runtime.version", "service.version"}) {
    if (const BasicKeyValue<Text>* kv = find_attribute(attributes, key)) {
      resource_->copied.set(std::string(key), attribute_value(*kv));
    }
  }
}

void SpanCollector::close_resource(std::span<const view::KeyValue> attributes) { describe_resource(attributes); }
void SpanCollector::close_resource(std::span<const KeyValue> attributes) { describe_resource(attributes); }

void SpanCollector::open_scope() {
  scope_ = std::make_shared<SpanScope>();
  scope_->resource = resource_;
}

void SpanCollector::close_scope(std::string_view name) {
  // A whole JSON member with its key, such as "otel.scope":"lib", ready for append_span_entry to
  // copy into an entry.
  scope_->member = "\"otel.scope\":";
  json::append_string(scope_->member, name);
}

template <class Text>
void SpanCollector::keep(const BasicOtlpSpan<Text>& span, SpanTextScratch<Text>& scratch) {
  const std::string_view trace_id = span.trace_id;
  const std::string_view span_id = span.span_id;
  // Must come before the reads below and span_record, which rely on these lengths.
  if (trace_id.size() != 16 || span_id.size() != 8) return;
  spans_.spans.push_back(DecodedSpans::Span{join_u64(read_be(trace_id.substr(0, 8)), read_be(trace_id.substr(8))),
                                            read_be(span_id), span_record(span, scope_, scratch)});
}

void SpanCollector::span(const view::OtlpSpan& span) { keep(span, view_scratch_); }
void SpanCollector::span(const OtlpSpan& span) { keep(span, owning_scratch_); }

DecodedSpans collect_spans(const std::vector<ResourceSpans>& request) {
  SpanCollector spans;
  for (const ResourceSpans& rs : request) {
    spans.open_resource();
    for (const ScopeSpans& ss : rs.scope_spans) {
      spans.open_scope();
      for (const OtlpSpan& span : ss.spans) spans.span(span);
      spans.close_scope(ss.scope ? std::string_view(ss.scope->name) : std::string_view());
    }
    std::span<const KeyValue> attributes;
    if (rs.resource) attributes = rs.resource->attributes;
    // Called even without a resource, so that the service still gets its fallback name.
    spans.close_resource(attributes);
  }
  return std::move(spans).finish();
}

}  // namespace qb::otlp
