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
class Decoder {
 public:
  explicit Decoder(std::string_view bytes)
      : p_(reinterpret_cast<const unsigned char*>(bytes.data())), end_(p_ + bytes.size()) {}

  ProtobufError error;

  bool request(ExportTraceServiceRequest& out) {
    while (p_ != end_) {
      std::uint32_t field = 0;
      Wire wire{};
      if (!key(field, wire)) return false;
      if (field == 1) {
        ResourceSpans& rs = out.resource_spans.emplace_back();
        if (!at(resource_spans(rs, wire, kProtobufNestingBudget), "ExportTraceServiceRequest", "resource_spans")) {
          return false;
        }
      } else if (!skip(field, wire, kProtobufNestingBudget)) {
        return false;
      }
    }
    return true;
  }

 private:
  [[nodiscard]] std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  bool fail(std::string description) {
    error.description = std::move(description);
    return false;
  }
  // Adds the level of a listed field to a failure that happened inside it.
  bool at(bool ok, std::string_view message, std::string_view field) {
    if (!ok) [[unlikely]] error.path.emplace_back(message, field);
    return ok;
  }

  bool varint(std::uint64_t& out) {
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

  bool key(std::uint32_t& field, Wire& wire) {
    std::uint64_t k = 0;
    if (!varint(k)) return false;
    if (k > 0xffffffffu) [[unlikely]] return fail(fmt::format("invalid key value: {}", k));
    const auto type = static_cast<std::uint32_t>(k & 7);
    if (type > 5) [[unlikely]] return fail(fmt::format("invalid wire type value: {}", type));
    field = static_cast<std::uint32_t>(k >> 3);
    if (field == 0) [[unlikely]] return fail("invalid tag value: 0");
    wire = static_cast<Wire>(type);
    return true;
  }

  bool expect(Wire got, Wire want) {
    if (got == want) [[likely]] return true;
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
  bool delimited(Wire wire, std::string_view& out) {
    if (!expect(wire, Wire::kLengthDelimited)) return false;
    std::uint64_t len = 0;
    if (!varint(len)) return false;
    if (len > remaining()) [[unlikely]] return fail("buffer underflow");
    out = std::string_view(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(len));
    p_ += len;
    return true;
  }
  bool bytes(Wire wire, std::string& out) {
    std::string_view view;
    if (!delimited(wire, view)) return false;
    out.assign(view);
    return true;
  }
  bool text(Wire wire, std::string& out) {
    std::string_view view;
    if (!delimited(wire, view)) return false;
    if (!base::is_valid_utf8(view)) [[unlikely]] return fail("invalid string value: data is not UTF-8 encoded");
    out.assign(view);
    return true;
  }
  bool varint_field(Wire wire, std::uint64_t& out) { return expect(wire, Wire::kVarint) && varint(out); }
  bool int32(Wire wire, std::int32_t& out) {
    std::uint64_t v = 0;
    if (!varint_field(wire, v)) return false;
    out = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));  // the low 32 bits
    return true;
  }
  bool fixed64(Wire wire, std::uint64_t& out) {
    if (!expect(wire, Wire::kSixtyFourBit)) return false;
    if (remaining() < 8) [[unlikely]] return fail("buffer underflow");
    out = 0;
    for (int i = 7; i >= 0; --i) out = (out << 8) | p_[i];  // little-endian
    p_ += 8;
    return true;
  }
  bool fixed32(Wire wire, std::uint32_t& out) {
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
    while (p_ < limit) {
      std::uint32_t field = 0;
      Wire field_wire{};
      if (!key(field, field_wire)) return false;
      if (!fields(field, field_wire, budget - 1)) return false;
    }
    if (p_ != limit) [[unlikely]] return fail("delimited length exceeded");
    return true;
  }

  bool resource_spans(ResourceSpans& out, Wire wire, int budget) {
    return message(wire, budget, [&](std::uint32_t field, Wire w, int b) {
      switch (field) {
        case 1:
          if (!out.resource) out.resource.emplace();
          return at(resource(*out.resource, w, b), "ResourceSpans", "resource");
        case 2:
          return at(scope_spans(out.scope_spans.emplace_back(), w, b), "ResourceSpans", "scope_spans");
        default: return skip(field, w, b);
      }
    });
  }

  bool resource(Resource& out, Wire wire, int budget) {
    return message(wire, budget, [&](std::uint32_t field, Wire w, int b) {
      if (field == 1) return at(key_value(out.attributes.emplace_back(), w, b), "Resource", "attributes");
      return skip(field, w, b);
    });
  }

  bool scope_spans(ScopeSpans& out, Wire wire, int budget) {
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

  bool scope(InstrumentationScope& out, Wire wire, int budget) {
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
          // vector's first doublings.
          if (out.attributes.empty()) out.attributes.reserve(8);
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

  bool event(Event& out, Wire wire, int budget) {
    return message(wire, budget, [&](std::uint32_t field, Wire w, int b) {
      switch (field) {
        case 1: return at(fixed64(w, out.time_unix_nano), "Event", "time_unix_nano");
        case 2: return at(text(w, out.name), "Event", "name");
        case 3: return at(key_value(out.attributes.emplace_back(), w, b), "Event", "attributes");
        default: return skip(field, w, b);
      }
    });
  }

  bool status(Status& out, Wire wire, int budget) {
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
        std::string s;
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
        auto* array = std::get_if<ArrayValue>(&out.value);
        if (array == nullptr) array = &out.value.emplace<ArrayValue>();
        return message(w, b, [&](std::uint32_t f, Wire fw, int fb) {
          if (f == 1) return at(any_value(array->values.emplace_back(), fw, fb), "ArrayValue", "values");
          return skip(f, fw, fb);
        });
      }
      case 6: {
        auto* list = std::get_if<KeyValueList>(&out.value);
        if (list == nullptr) list = &out.value.emplace<KeyValueList>();
        return message(w, b, [&](std::uint32_t f, Wire fw, int fb) {
          if (f == 1) return at(key_value(list->values.emplace_back(), fw, fb), "KeyValueList", "values");
          return skip(f, fw, fb);
        });
      }
      default: {
        BytesValue v;
        if (!bytes(w, v.bytes)) return false;
        out.value = std::move(v);
        return true;
      }
    }
  }

  const unsigned char* p_;
  const unsigned char* end_;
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
  Decoder decoder(bytes);
  ExportTraceServiceRequest request;
  if (!decoder.request(request)) return std::unexpected(std::move(decoder.error));
  return request;
}

}  // namespace qb::otlp
