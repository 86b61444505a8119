#include "otlp/decode/protobuf.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

#include "base/utf8.hpp"

namespace qb::otlp {
namespace {

// The wire types; the enumerator values are the numbers in a key's low 3 bits.
enum class Wire : std::uint8_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

std::string_view wire_name(Wire wire) {
  switch (wire) {
    case Wire::kVarint: return "Varint";
    case Wire::kSixtyFourBit: return "SixtyFourBit";
    case Wire::kLengthDelimited: return "LengthDelimited";
    case Wire::kStartGroup: return "StartGroup";
    case Wire::kEndGroup: return "EndGroup";
    case Wire::kThirtyTwoBit: return "ThirtyTwoBit";
  }
  return "?";
}

// One pass over the whole input. A nested message is read from the same cursor up to its end
// position, not from a copy cut to its length: a field that runs past the end of its message is
// read and only then found out ("delimited length exceeded"), as the wire format's rules say.
//
// Every member returns false on failure, after recording the description in `error`; callers
// decoding a listed field add their (message, field) level on the way out.
//
// `Text` is std::string for records that own their texts, std::string_view for records that point
// into the input.
template <class Text>
class Decoder {
 public:
  using KeyValue = BasicKeyValue<Text>;
  using AnyValue = BasicAnyValue<Text>;
  using OtlpSpan = BasicOtlpSpan<Text>;

  explicit Decoder(std::string_view bytes)
      : p_(reinterpret_cast<const unsigned char*>(bytes.data())), end_(p_ + bytes.size()) {}

  ProtobufError error;

  bool request(BasicExportTraceServiceRequest<Text>& out) {
    return fields_until(end_, kProtobufNestingBudget, [&](std::uint32_t field, Wire wire, int budget) {
      if (field != 1) return skip(field, wire, budget);
      return at(resource_spans(out.resource_spans.emplace_back(), wire, budget), "ExportTraceServiceRequest",
                "resource_spans");
    });
  }

  // The same walk without building the request: each span is handed to `spans` as soon as it has
  // been read, decoded into one record that every span reuses.
  bool request(SpanVisitor& spans) {
    return fields_until(end_, kProtobufNestingBudget, [&](std::uint32_t field, Wire wire, int budget) {
      if (field != 1) return skip(field, wire, budget);
      return at(visit_resource_spans(spans, wire, budget), "ExportTraceServiceRequest", "resource_spans");
    });
  }

 private:
  [[nodiscard]] std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  // Failures are rare: their work stays out of line, and the checks on the way are inlined into
  // every field's reading (calls cost more than the checks themselves).
  [[gnu::cold, gnu::noinline]] bool fail(std::string description) {
    error.description = std::move(description);
    return false;
  }
  // Adds the level of a listed field to a failure that happened inside it.
  [[gnu::always_inline]] bool at(bool ok, std::string_view message, std::string_view field) {
    if (!ok) [[unlikely]] add_level(message, field);
    return ok;
  }
  [[gnu::cold, gnu::noinline]] void add_level(std::string_view message, std::string_view field) {
    error.path.emplace_back(message, field);
  }

  [[gnu::always_inline]] bool varint(std::uint64_t& out) {
    if (p_ != end_ && *p_ < 0x80) [[likely]] {  // keys, lengths and small numbers: one byte
      out = *p_++;
      return true;
    }
    return long_varint(out);
  }
  [[gnu::noinline]] bool long_varint(std::uint64_t& out) {
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) [[unlikely]] return fail("invalid varint");
      const unsigned char b = *p_++;
      value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
      if (b < 0x80) {
        // The tenth byte may carry only the 64th bit.
        if (i == 9 && b > 1) [[unlikely]] return fail("invalid varint");
        out = value;
        return true;
      }
    }
    return fail("invalid varint");
  }

  [[gnu::always_inline]] bool key(std::uint32_t& field, Wire& wire) {
    std::uint64_t k = 0;
    if (!varint(k)) return false;
    if (k > 0xffffffffu || (k & 7) > 5 || (k >> 3) == 0) [[unlikely]] return bad_key(k);
    field = static_cast<std::uint32_t>(k >> 3);
    wire = static_cast<Wire>(k & 7);
    return true;
  }
  [[gnu::cold, gnu::noinline]] bool bad_key(std::uint64_t k) {
    if (k > 0xffffffffu) return fail(fmt::format("invalid key value: {}", k));
    if ((k & 7) > 5) return fail(fmt::format("invalid wire type value: {}", k & 7));
    return fail("invalid tag value: 0");
  }

  [[gnu::always_inline]] bool expect(Wire got, Wire want) {
    if (got == want) [[likely]] return true;
    return wrong_wire(got, want);
  }
  [[gnu::cold, gnu::noinline]] bool wrong_wire(Wire got, Wire want) {
    return fail(fmt::format("invalid wire type: {} (expected {})", wire_name(got), wire_name(want)));
  }

  bool advance(std::uint64_t n) {
    if (n > remaining()) [[unlikely]] return fail("buffer underflow");
    p_ += n;
    return true;
  }

  // Skips a field that is not listed for its message by its framing alone. Groups nest, so they
  // take a level of the budget each, like nested messages.
  bool skip(std::uint32_t field, Wire wire, int budget) {
    switch (wire) {
      case Wire::kVarint: {
        std::uint64_t ignored = 0;
        return varint(ignored);
      }
      case Wire::kSixtyFourBit: return advance(8);
      case Wire::kThirtyTwoBit: return advance(4);
      case Wire::kLengthDelimited: {
        std::uint64_t len = 0;
        return varint(len) && advance(len);
      }
      case Wire::kStartGroup: {
        if (budget == 0) [[unlikely]] return fail("recursion limit reached");
        for (;;) {
          std::uint32_t inner = 0;
          Wire inner_wire{};
          if (!key(inner, inner_wire)) return false;
          if (inner_wire == Wire::kEndGroup) {
            if (inner != field) [[unlikely]] return fail("unexpected end group tag");
            return true;
          }
          if (!skip(inner, inner_wire, budget - 1)) return false;
        }
      }
      case Wire::kEndGroup: return fail("unexpected end group tag");
    }
    return fail("unexpected end group tag");  // unreachable: key() admits only the six types
  }

  // A length-delimited value: its bytes, left in `out` as a view into the input.
  [[gnu::always_inline]] bool delimited(Wire wire, std::string_view& out) {
    if (!expect(wire, Wire::kLengthDelimited)) return false;
    std::uint64_t len = 0;
    if (!varint(len)) return false;
    if (len > remaining()) [[unlikely]] return fail("buffer underflow");
    out = std::string_view(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(len));
    p_ += len;
    return true;
  }
  [[gnu::always_inline]] bool bytes(Wire wire, Text& out) {
    std::string_view view;
    if (!delimited(wire, view)) return false;
    out = Text(view);
    return true;
  }
  [[gnu::always_inline]] bool text(Wire wire, Text& out) {
    std::string_view view;
    if (!delimited(wire, view)) return false;
    if (!base::is_valid_utf8(view)) [[unlikely]] return fail("invalid string value: data is not UTF-8 encoded");
    out = Text(view);
    return true;
  }
  [[gnu::always_inline]] bool varint_field(Wire wire, std::uint64_t& out) {
    return expect(wire, Wire::kVarint) && varint(out);
  }
  [[gnu::always_inline]] bool int32(Wire wire, std::int32_t& out) {
    std::uint64_t v = 0;
    if (!varint_field(wire, v)) return false;
    out = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));  // the low 32 bits
    return true;
  }
  [[gnu::always_inline]] bool fixed64(Wire wire, std::uint64_t& out) {
    if (!expect(wire, Wire::kSixtyFourBit)) return false;
    if (remaining() < 8) [[unlikely]] return fail("buffer underflow");
    out = 0;
    for (int i = 7; i >= 0; --i) out = (out << 8) | p_[i];  // little-endian
    p_ += 8;
    return true;
  }
  [[gnu::always_inline]] bool fixed32(Wire wire, std::uint32_t& out) {
    if (!expect(wire, Wire::kThirtyTwoBit)) return false;
    if (remaining() < 4) [[unlikely]] return fail("buffer underflow");
    out = 0;
    for (int i = 3; i >= 0; --i) out = (out << 8) | p_[i];
    p_ += 4;
    return true;
  }

  // A nested message: wire type, budget, length, then its fields up to its end. `fields(number,
  // wire, budget)` decodes one field of the message (skipping those it does not list) with the
  // budget already lowered for that message's contents.
  template <class Fields>
  bool message(Wire wire, int budget, Fields&& fields) {
    if (!expect(wire, Wire::kLengthDelimited)) return false;
    if (budget == 0) [[unlikely]] return fail("recursion limit reached");
    std::uint64_t len = 0;
    if (!varint(len)) return false;
    if (len > remaining()) [[unlikely]] return fail("buffer underflow");
    const unsigned char* const limit = p_ + len;
    if (!fields_until(limit, budget - 1, fields)) return false;
    if (p_ != limit) [[unlikely]] return fail("delimited length exceeded");
    return true;
  }
  // Fields up to `limit` (a field may run past it: the caller finds that out).
  template <class Fields>
  bool fields_until(const unsigned char* limit, int budget, Fields&& fields) {
    while (p_ < limit) {
      std::uint32_t field = 0;
      Wire field_wire{};
      if (!key(field, field_wire)) return false;
      if (!fields(field, field_wire, budget)) return false;
    }
    return true;
  }

  bool resource_spans(BasicResourceSpans<Text>& out, Wire wire, int budget) {
    return message(wire, budget, [&](std::uint32_t field, Wire w, int b) {
      switch (field) {
        case 1:
          if (!out.resource) out.resource.emplace();
          return at(resource(out.resource->attributes, w, b), "ResourceSpans", "resource");
        case 2:
          return at(scope_spans(out.scope_spans.emplace_back(), w, b), "ResourceSpans", "scope_spans");
        default: return skip(field, w, b);
      }
    });
  }

  // A resource's attributes are appended to `attributes`: a repeated resource merges into one.
  bool resource(std::vector<KeyValue>& attributes, Wire wire, int budget) {
    return message(wire, budget, [&](std::uint32_t field, Wire w, int b) {
      if (field == 1) return at(key_value(attributes.emplace_back(), w, b), "Resource", "attributes");
      return skip(field, w, b);
    });
  }

  bool scope_spans(BasicScopeSpans<Text>& out, Wire wire, int budget) {
    return message(wire, budget, [&](std::uint32_t field, Wire w, int b) {
      switch (field) {
        case 1:
          if (!out.scope) out.scope.emplace();
          return at(scope(*out.scope, w, b), "ScopeSpans", "scope");
        case 2: return at(span(out.spans.emplace_back(), w, b), "ScopeSpans", "spans");
        default: return skip(field, w, b);
      }
    });
  }

  // The visiting walk below the request. The resource's attributes and the scope's name are
  // handed over when their message ends, for they may come after the spans.
  bool visit_resource_spans(SpanVisitor& spans, Wire wire, int budget) {
    spans.open_resource();
    resource_.clear();
    const bool ok = message(wire, budget, [&](std::uint32_t field, Wire w, int b) {
      switch (field) {
        case 1: return at(resource(resource_, w, b), "ResourceSpans", "resource");
        case 2: return at(visit_scope_spans(spans, w, b), "ResourceSpans", "scope_spans");
        default: return skip(field, w, b);
      }
    });
    if (ok) spans.close_resource(resource_);
    return ok;
  }

  bool visit_scope_spans(SpanVisitor& spans, Wire wire, int budget) {
    spans.open_scope();
    std::optional<BasicInstrumentationScope<Text>> scope_record;
    const bool ok = message(wire, budget, [&](std::uint32_t field, Wire w, int b) {
      switch (field) {
        case 1:
          if (!scope_record) scope_record.emplace();
          return at(scope(*scope_record, w, b), "ScopeSpans", "scope");
        case 2: {
          clear(span_);
          if (!at(span(span_, w, b), "ScopeSpans", "spans")) return false;
          spans.span(span_);
          return true;
        }
        default: return skip(field, w, b);
      }
    });
    if (ok) spans.close_scope(scope_record ? std::string_view(scope_record->name) : std::string_view());
    return ok;
  }

  // Empties the span record for the next span, keeping the room its lists have.
  static void clear(OtlpSpan& s) {
    s.trace_id = s.span_id = s.parent_span_id = s.name = Text();
    s.kind = 0;
    s.start_time_unix_nano = s.end_time_unix_nano = 0;
    s.attributes.clear();
    s.events.clear();
    s.status.reset();
    s.flags = 0;
  }

  bool scope(BasicInstrumentationScope<Text>& out, Wire wire, int budget) {
    return message(wire, budget, [&](std::uint32_t field, Wire w, int b) {
      switch (field) {
        case 1: return at(text(w, out.name), "InstrumentationScope", "name");
        case 2: return at(text(w, out.version), "InstrumentationScope", "version");
        default: return skip(field, w, b);
      }
    });
  }

  bool span(OtlpSpan& out, Wire wire, int budget) {
    return message(wire, budget, [&](std::uint32_t field, Wire w, int b) {
      switch (field) {
        case 1: return at(bytes(w, out.trace_id), "Span", "trace_id");
        case 2: return at(bytes(w, out.span_id), "Span", "span_id");
        case 4: return at(bytes(w, out.parent_span_id), "Span", "parent_span_id");
        case 5: return at(text(w, out.name), "Span", "name");
        case 6: return at(int32(w, out.kind), "Span", "kind");
        case 7: return at(fixed64(w, out.start_time_unix_nano), "Span", "start_time_unix_nano");
        case 8: return at(fixed64(w, out.end_time_unix_nano), "Span", "end_time_unix_nano");
        case 9:
          // Spans carry a handful of attributes or more: room for eight at the first spares the
          // vector's first doublings (the visiting walk reuses one record, which keeps its room).
          if (out.attributes.capacity() == 0) out.attributes.reserve(8);
          return at(key_value(out.attributes.emplace_back(), w, b), "Span", "attributes");
        case 11: return at(event(out.events.emplace_back(), w, b), "Span", "events");
        case 15:
          if (!out.status) out.status.emplace();
          return at(status(*out.status, w, b), "Span", "status");
        case 16: return at(fixed32(w, out.flags), "Span", "flags");
        default: return skip(field, w, b);  // trace state, dropped counts and links (13) are not kept
      }
    });
  }

  bool event(BasicEvent<Text>& out, Wire wire, int budget) {
    return message(wire, budget, [&](std::uint32_t field, Wire w, int b) {
      switch (field) {
        case 1: return at(fixed64(w, out.time_unix_nano), "Event", "time_unix_nano");
        case 2: return at(text(w, out.name), "Event", "name");
        case 3: return at(key_value(out.attributes.emplace_back(), w, b), "Event", "attributes");
        default: return skip(field, w, b);
      }
    });
  }

  bool status(BasicStatus<Text>& out, Wire wire, int budget) {
    return message(wire, budget, [&](std::uint32_t field, Wire w, int b) {
      switch (field) {
        case 2: return at(text(w, out.message), "Status", "message");
        case 3: return at(int32(w, out.code), "Status", "code");
        default: return skip(field, w, b);
      }
    });
  }

  bool key_value(KeyValue& out, Wire wire, int budget) {
    return message(wire, budget, [&](std::uint32_t field, Wire w, int b) {
      switch (field) {
        case 1: return at(text(w, out.key), "KeyValue", "key");
        case 2:
          if (!out.value) out.value.emplace();
          return at(any_value(*out.value, w, b), "KeyValue", "value");
        default: return skip(field, w, b);
      }
    });
  }

  bool any_value(AnyValue& out, Wire wire, int budget) {
    return message(wire, budget, [&](std::uint32_t field, Wire w, int b) {
      if (field < 1 || field > 7) return skip(field, w, b);
      return at(alternative(out, field, w, b), "AnyValue", "value");
    });
  }

  // One alternative of an attribute value: it replaces whatever the value held, except that an
  // array or key-value list after one of its own kind is merged into it.
  bool alternative(AnyValue& out, std::uint32_t field, Wire w, int b) {
    switch (field) {
      case 1: {
        Text s;
        if (!text(w, s)) return false;
        out.value = std::move(s);
        return true;
      }
      case 2: {
        std::uint64_t v = 0;
        if (!varint_field(w, v)) return false;
        out.value = v != 0;
        return true;
      }
      case 3: {
        std::uint64_t v = 0;
        if (!varint_field(w, v)) return false;
        out.value = static_cast<std::int64_t>(v);
        return true;
      }
      case 4: {
        std::uint64_t bits = 0;
        if (!fixed64(w, bits)) return false;
        double d = 0;
        std::memcpy(&d, &bits, sizeof d);
        out.value = d;
        return true;
      }
      case 5: {
        auto* array = std::get_if<BasicArrayValue<Text>>(&out.value);
        if (array == nullptr) array = &out.value.template emplace<BasicArrayValue<Text>>();
        return message(w, b, [&](std::uint32_t f, Wire fw, int fb) {
          if (f == 1) return at(any_value(array->values.emplace_back(), fw, fb), "ArrayValue", "values");
          return skip(f, fw, fb);
        });
      }
      case 6: {
        auto* list = std::get_if<BasicKeyValueList<Text>>(&out.value);
        if (list == nullptr) list = &out.value.template emplace<BasicKeyValueList<Text>>();
        return message(w, b, [&](std::uint32_t f, Wire fw, int fb) {
          if (f == 1) return at(key_value(list->values.emplace_back(), fw, fb), "KeyValueList", "values");
          return skip(f, fw, fb);
        });
      }
      default: {
        BasicBytesValue<Text> v;
        if (!bytes(w, v.bytes)) return false;
        out.value = std::move(v);
        return true;
      }
    }
  }

  const unsigned char* p_;
  const unsigned char* end_;
  // Reused from span to span and resource to resource by the visiting walk.
  OtlpSpan span_;
  std::vector<KeyValue> resource_;
};

}  // namespace

std::string ProtobufError::text() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : path) {
    out += message;
    out += '.';
    out += field;
    out += ": ";
  }
  out += description;
  return out;
}

std::expected<ExportTraceServiceRequest, ProtobufError> decode_export_request(std::string_view bytes) {
  Decoder<std::string> decoder(bytes);
  ExportTraceServiceRequest request;
  if (!decoder.request(request)) return std::unexpected(std::move(decoder.error));
  return request;
}

std::expected<void, ProtobufError> decode_export_request(std::string_view bytes, SpanVisitor& spans) {
  Decoder<std::string_view> decoder(bytes);
  if (!decoder.request(spans)) return std::unexpected(std::move(decoder.error));
  return {};
}

}  // namespace qb::otlp
