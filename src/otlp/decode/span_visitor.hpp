#pragma once
// How both readers of an export request (the protobuf decoder and the OTLP/JSON reader) hand over
// what they read: span by span, as soon as each span has been read, rather than as one tree of
// records for the whole request. A request's records take many times its size (a text or a list
// each costs a block of its own); one span's records at a time keep what decoding takes beside the
// body small, and let the receiver keep each span in a compact form of its own making.
//
// The calls nest as the request does:
//   open_resource  (open_scope  span*  close_scope)*  close_resource     per ResourceSpans, in order
// A resource's attributes and a scope's name are handed over when their message closes, because
// protobuf may send them after the spans they describe (and a repeated resource merges into one).
// A reader that fails part-way has made some of the calls; its caller then drops what the visitor
// built. Texts, bytes and lists passed in live only for the call.

#include <span>
#include <string_view>

#include "otlp/records.hpp"

namespace qb::otlp {

class SpanVisitor {
 public:
  virtual ~SpanVisitor() = default;

  virtual void open_resource() = 0;
  // The resource's attributes, every occurrence of the resource merged; none without a resource.
  virtual void close_resource(std::span<const view::KeyValue> attributes) = 0;
  virtual void close_resource(std::span<const KeyValue> attributes) = 0;

  virtual void open_scope() = 0;
  // The scope's name; empty without a scope.
  virtual void close_scope(std::string_view name) = 0;

  // One span of the scope open now, whatever its ids.
  virtual void span(const view::OtlpSpan& span) = 0;
  virtual void span(const OtlpSpan& span) = 0;
};

}  // namespace qb::otlp
