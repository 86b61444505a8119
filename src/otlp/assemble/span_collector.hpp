#pragma once
// The spans of one export request in the form the span assembler holds them: a SpanVisitor that
// a reader (protobuf or OTLP/JSON, through decode_request) hands the request to, span by span. Each
// span with usable ids (a 16-byte trace id, an 8-byte span id) is written into its SpanRecord at
// once, so that only one span's decoded records exist at a time; others are dropped here.
//
// Runs before the assembler's lock is taken, on the thread that read the request: the conversion
// of attributes to text, the bulk of building documents, happens there and not under the lock.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "otlp/assemble/ids.hpp"
#include "otlp/assemble/span_entry.hpp"
#include "otlp/assemble/span_record.hpp"
#include "otlp/decode/span_visitor.hpp"

namespace qb::otlp {

// A request's spans with usable ids, in input order.
struct DecodedSpans {
  struct Span {
    Uint128 trace_id = 0;  // the 16 bytes read big-endian
    std::uint64_t span_id = 0;
    SpanRecord record;
  };
  std::vector<Span> spans;
};

class SpanCollector final : public SpanVisitor {
 public:
  void open_resource() override;
  void close_resource(std::span<const view::KeyValue> attributes) override;
  void close_resource(std::span<const KeyValue> attributes) override;
  void open_scope() override;
  void close_scope(std::string_view name) override;
  void span(const view::OtlpSpan& span) override;
  void span(const OtlpSpan& span) override;

  // The spans collected, once the reader has succeeded.
  [[nodiscard]] DecodedSpans finish() && { return std::move(spans_); }

 private:
  template <class Text>
  void keep(const BasicOtlpSpan<Text>& span, SpanTextScratch<Text>& scratch);
  template <class Text>
  void describe_resource(std::span<const BasicKeyValue<Text>> attributes);

  // Filled when their message closes, after the spans that share them took them.
  std::shared_ptr<SpanResource> resource_;
  std::shared_ptr<SpanScope> scope_;
  DecodedSpans spans_;
  SpanTextScratch<std::string_view> view_scratch_;
  SpanTextScratch<std::string> owning_scratch_;
};

// The spans of a request read into records, collected the same way.
[[nodiscard]] DecodedSpans collect_spans(const std::vector<ResourceSpans>& request);

}  // namespace qb::otlp
