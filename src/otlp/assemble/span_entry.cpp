/*
 * Turns a decoded span into JSON text once and later copies that text into documents. span_record
 * writes the entry, then the error records, then the hexadecimal form of a parent of unusual
 * length, all into one string split by two stored sizes. What is not known at that time, the
 * scope's member and the parent and span references, is left as one-character holes.
 * append_span_entry and append_error_records fill them while copying, and the JSON value functions
 * parse what those two produce.
 */
#include "otlp/assemble/span_entry.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "otlp/assemble/detail/attr_lookup.hpp"

namespace qb::otlp {
namespace {

// Both bits are needed: in OTLP flags 0x100 says that the remote state is known and 0x200 that the
// parent is remote. Flags of 0x100 alone do not count.
constexpr std::uint32_t kRemoteParent = 0x100 | 0x200;

template <class Int>
void append_integer(std::string& out, Int v) {
  // A 64-bit integer takes at most 20 characters with its sign, so the conversion always fits.
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

using detail::duration_micros;
using detail::micros;

template <class Text>
bool has_error_status(const BasicOtlpSpan<Text>& span) {
  return span.status && span.status->code == 2;
}

// "file", "file:line", "file in function" or "file:line in function" into `origin`; false without
// a file.
template <class Text>
bool code_origin(std::span<const BasicKeyValue<Text>> attributes, SpanTextScratch<Text>& scratch) {
  const auto file = first_attribute_text(attributes, {"code.file.path", "code.filepath"}, scratch.lookup);
  if (!file) return false;
  scratch.origin.assign(*file);
  for (const std::string_view key : {"code.line.number", "code.lineno"}) {
    // The second key is tried only when the first gives no integer; the break keeps a span with
    // both from getting two line numbers.
    if (const auto line = attribute_integer(find_attribute(attributes, key))) {
      scratch.origin += ':';
      append_integer(scratch.origin, *line);
      break;
    }
  }
  if (const auto function = first_attribute_text(attributes, {"code.function.name", "code.function"}, scratch.lookup)) {
    scratch.origin += " in ";
    scratch.origin += *function;
  }
  return true;
}

// Client and producer spans of calls that carry a W3C trace context to the callee.
template <class Text>
bool propagates_context(const BasicOtlpSpan<Text>& span) {
  if (span.kind != 3 && span.kind != 4) return false;
  const std::span<const BasicKeyValue<Text>> attributes = span.attributes;
  for (const std::string_view key : {"http.request.method", "http.method", "rpc.system", "messaging.system"}) {
    // Presence of the key is enough; its value is not looked at.
    if (find_attribute(attributes, key) != nullptr) return true;
  }
  return false;
}

template <class Text>
void append_entry(std::string& out, const BasicOtlpSpan<Text>& span, Uint128 trace_id, std::uint64_t span_id,
                  SpanTextScratch<Text>& scratch) {
  // The span's attributes and the ones set over them go into one list that is sorted once: of a
  // key that is there twice the later value wins, which is the one set here.
  std::vector<AttributeMember<Text>>& members = scratch.members;
  members.clear();
  for (const BasicKeyValue<Text>& kv : span.attributes) members.push_back(AttributeMember<Text>{kv.key, &kv});
  const bool origin = code_origin<Text>(span.attributes, scratch);
  members.push_back(AttributeMember<Text>{"otel.span_kind", nullptr, span_kind_name(span.kind)});
  // The scope's name arrives only after its spans, so this member is written as a hole that takes
  // the key and value together.
  members.push_back(AttributeMember<Text>{"otel.scope", nullptr, {}, true});
  if (origin) members.push_back(AttributeMember<Text>{"code.origin", nullptr, scratch.origin});
  // Declared outside the branch because the member only views these bytes, which must live until
  // the attribute object is written.
  char w3c[16];
  if (propagates_context(span)) {
    const std::string_view id = span.span_id;
    static constexpr char kDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < 8; ++i) {
      const auto b = static_cast<unsigned char>(id[i]);
      w3c[2 * i] = kDigits[b >> 4];
      w3c[2 * i + 1] = kDigits[b & 15];
    }
    members.push_back(AttributeMember<Text>{"w3c.span_id", nullptr, std::string_view(w3c, sizeof w3c)});
  }

  out += "{\"attrs\":";
  append_attribute_object(out, members);
  out += ",\"duration\":";
  append_integer(out, duration_micros(span.start_time_unix_nano, span.end_time_unix_nano));
  out += ",\"id\":\"";
  append_span_entry_id(out, trace_id, span_id);
  out += "\",\"kind\":\"otel\",\"name\":";
  json::append_string(out, span.name);
  out += ",\"parent_id\":";
  // Left open because the parent's entry id is chosen at flush; the filler brings its own quotes,
  // or null.
  out += kTextHole;
  out += ",\"start\":";
  append_integer(out, micros(span.start_time_unix_nano));
  out += has_error_status(span) ? ",\"status\":\"error\"}" : ",\"status\":\"ok\"}";
}

template <class Text>
void append_errors(std::string& out, const BasicOtlpSpan<Text>& span, std::string& scratch) {
  bool first = true;
  for (const BasicEvent<Text>& event : span.events) {
    if (std::string_view(event.name) != "exception") continue;
    if (!first) out += ',';
    first = false;
    // Handled follows the status of the whole span, so all exception events of one span get the
    // same value.
    out += has_error_status(span) ? R"({"chain":[],"frames":[],"handled":false,"message":)"
                                  : R"({"chain":[],"frames":[],"handled":true,"message":)";
    const std::span<const BasicKeyValue<Text>> attributes = event.attributes;
    // The message is copied out before the lookup of the type reuses the scratch string.
    json::append_string(out, attribute_text(find_attribute(attributes, "exception.message"), scratch).value_or(""));
    out += ",\"span_id\":";
    out += kTextHole;
    out += ",\"time\":";
    append_integer(out, micros(event.time_unix_nano));
    out += ",\"type\":";
    const auto type = attribute_text(find_attribute(attributes, "exception.type"), scratch);
    json::append_string(out, type.value_or("Exception"));
    out += '}';
  }
}

// Copies `text`, handing each hole in it to `fill`.
template <class Fill>
void append_filled(std::string& out, std::string_view text, Fill fill) {
  // Each round copies the text before the next hole, lets the filler append, and drops the hole
  // itself. Filled text goes straight to the output and is not searched again, so a filler cannot
  // create further holes.
  for (;;) {
    const void* hole = std::memchr(text.data(), kTextHole, text.size());
    if (hole == nullptr) break;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(hole) - text.data());
    out.append(text.data(), at);
    fill();
    text.remove_prefix(at + 1);
  }
  out.append(text);
}

// The id is written without escaping, so it must hold no characters that JSON would need escaped.
void append_reference(std::string& out, std::optional<std::string_view> id) {
  if (id) {
    out += '"';
    out += *id;
    out += '"';
  } else {
    out += "null";
  }
}

json::Value parsed(const std::string& text) {
  auto value = json::parse(text);
  return value ? std::move(*value) : json::Value();
}

std::uint64_t read_be(std::string_view bytes) {
  std::uint64_t v = 0;
  for (const char c : bytes) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

}  // namespace

std::string_view span_kind_name(std::int32_t kind) {
  switch (kind) {
    case 1: return "internal";
    case 2: return "server";
    case 3: return "client";
    case 4: return "producer";
    case 5: return "consumer";
    default: return "unspecified";
  }
}

void append_span_entry_id(std::string& out, Uint128 trace_id, std::uint64_t span_id) {
  append_base32_id(out, join_u64(high_u64(trace_id), span_id));
}

std::string span_entry_id(Uint128 trace_id, std::uint64_t span_id) {
  std::string out;
  append_span_entry_id(out, trace_id, span_id);
  return out;
}

template <class Text>
SpanRecord span_record(const BasicOtlpSpan<Text>& span, std::shared_ptr<const SpanScope> scope,
                       SpanTextScratch<Text>& scratch) {
  const std::string_view trace = span.trace_id;
  const Uint128 trace_id = join_u64(read_be(trace.substr(0, 8)), read_be(trace.substr(8, 8)));
  const std::string_view parent = span.parent_span_id;

  SpanRecord record;
  record.scope = std::move(scope);
  record.kind = span.kind;
  record.start = micros(span.start_time_unix_nano);
  // Eight zero bytes still count as an id, giving parent 0; any other length leaves the parent
  // number unset.
  record.parent_is_id = parent.size() == 8;
  if (record.parent_is_id) record.parent = read_be(parent);
  record.remote_parent = (span.flags & kRemoteParent) == kRemoteParent;
  // True for an empty parent too, since there is no byte to fail the test. A span without a parent
  // is therefore an entry span, while one with the four bytes 1, 2, 3, 4 is not, unless its kind
  // or flags make it one.
  const bool parent_all_zero = std::all_of(parent.begin(), parent.end(), [](char c) { return c == '\0'; });
  record.entry_span = span.kind == 2 || span.kind == 5 || parent_all_zero || record.remote_parent;

  // Written into the scratch text first, then copied once at its size: a span's text is held for
  // a minute or more, and growing it in place would leave spare room behind in most of them.
  std::string& text = scratch.text;
  text.clear();
  append_entry(text, span, trace_id, read_be(span.span_id), scratch);
  // Taken before the errors are appended, as it marks where they begin. With an entry of 300 bytes
  // and 420 after the errors, the sizes are 300 and 120.
  record.entry_size = static_cast<std::uint32_t>(text.size());
  append_errors(text, span, scratch.lookup);
  record.errors_size = static_cast<std::uint32_t>(text.size() - record.entry_size);
  // Counted in neither size, so whatever follows the errors is this parent.
  if (!record.parent_is_id && !parent_all_zero) append_hex_bytes(text, parent);
  record.text.assign(text);
  return record;
}

void append_span_entry(std::string& out, const SpanRecord& record, std::optional<std::string_view> parent) {
  // Relies on the order of the text: attrs comes before parent_id, so the first hole is the
  // scope's and the next the parent's. The scope must be closed by now, or its member is still
  // empty.
  bool scope_filled = false;
  append_filled(out, record.entry(), [&] {
    if (!scope_filled) {
      out += record.scope->member;
      scope_filled = true;
    } else {
      append_reference(out, parent);
    }
  });
}

void append_error_records(std::string& out, const SpanRecord& record, std::optional<std::string_view> span_id) {
  append_filled(out, record.errors(), [&] { append_reference(out, span_id); });
}

json::Value build_span(const SpanRecord& record, std::optional<std::string_view> parent) {
  std::string text;
  append_span_entry(text, record, parent);
  return parsed(text);
}

std::vector<json::Value> exception_errors(const SpanRecord& record, std::optional<std::string_view> span_id) {
  // The error records are joined by commas but have no brackets of their own; a span without any
  // gives "[]" and so an empty vector.
  std::string text = "[";
  append_error_records(text, record, span_id);
  text += ']';
  json::Value errors = parsed(text);
  return errors.as_array() != nullptr ? std::move(*errors.as_array()) : std::vector<json::Value>{};
}

// The template's body is visible only here, so the owning and the view form are instantiated for
// other sources to link against.
template SpanRecord span_record(const BasicOtlpSpan<std::string>&, std::shared_ptr<const SpanScope>,
                                SpanTextScratch<std::string>&);
template SpanRecord span_record(const BasicOtlpSpan<std::string_view>&, std::shared_ptr<const SpanScope>,
                                SpanTextScratch<std::string_view>&);

}  // namespace qb::otlp
