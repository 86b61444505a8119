#include "otlp/assemble/span_entry.hpp"

#include "otlp/assemble/attribute_value.hpp"
#include "otlp/assemble/detail/attr_lookup.hpp"

namespace qb::otlp {
namespace {

using detail::duration_micros;
using detail::micros;
using detail::text_attr;

using Members = std::vector<json::Object::Member>;

// Lookups in the span's converted attributes before they are sorted: of a repeated key the last
// counts, as in attribute_map.
const json::Value* find_member(const Members& members, std::string_view key) {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

const std::string* first_text(const Members& members, std::initializer_list<std::string_view> keys) {
  for (const std::string_view key : keys) {
    const json::Value* v = find_member(members, key);
    if (v != nullptr && v->as_string() != nullptr) return v->as_string();
  }
  return nullptr;
}

std::optional<std::int64_t> first_integer(const Members& members, std::string_view key, std::string_view older) {
  for (const std::string_view k : {key, older}) {
    if (const json::Value* v = find_member(members, k)) {
      if (auto i = v->as_int64()) return i;
    }
  }
  return std::nullopt;
}

// "file", "file:line", "file in function" or "file:line in function"; none without a file.
std::optional<std::string> code_origin(const Members& members) {
  const std::string* file = first_text(members, {"code.file.path", "code.filepath"});
  if (file == nullptr) return std::nullopt;
  std::string origin = *file;
  if (const auto line = first_integer(members, "code.line.number", "code.lineno")) {
    origin += ':';
    origin += std::to_string(*line);
  }
  if (const std::string* function = first_text(members, {"code.function.name", "code.function"})) {
    origin += " in ";
    origin += *function;
  }
  return origin;
}

// Client and producer spans of calls that carry a W3C trace context to the callee.
bool propagates_context(const OtlpSpan& span, const Members& members) {
  if (span.kind != 3 && span.kind != 4) return false;
  for (const std::string_view key : {"http.request.method", "http.method", "rpc.system", "messaging.system"}) {
    if (find_member(members, key) != nullptr) return true;
  }
  return false;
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

std::string span_entry_id(Uint128 trace_id, std::uint64_t span_id) {
  return base32_id(join_u64(high_u64(trace_id), span_id));
}

bool has_error_status(const OtlpSpan& span) { return span.status && span.status->code == 2; }

json::Value build_span(Uint128 trace_id, const SpanRecord& record, std::optional<std::string> parent) {
  const OtlpSpan& span = record.span;
  // The span's attributes and the ones set over them go into one list that is sorted once: of a
  // key that is there twice the later value wins, which is the one set here.
  Members members = attribute_members(span.attributes, 4);
  std::optional<std::string> origin = code_origin(members);
  const bool w3c = propagates_context(span, members);
  members.emplace_back("otel.span_kind", span_kind_name(span.kind));
  members.emplace_back("otel.scope", *record.scope);
  if (origin) members.emplace_back("code.origin", std::move(*origin));
  if (w3c) members.emplace_back("w3c.span_id", hex_bytes(span.span_id));

  Members entry;
  entry.reserve(8);
  entry.emplace_back("attrs", json::Object::from_unsorted(std::move(members)));
  entry.emplace_back("duration", duration_micros(span.start_time_unix_nano, span.end_time_unix_nano));
  entry.emplace_back("id", span_entry_id(trace_id, read_u64(span.span_id)));
  entry.emplace_back("kind", "otel");
  entry.emplace_back("name", span.name);
  entry.emplace_back("parent_id", parent ? json::Value(std::move(*parent)) : json::Value());
  entry.emplace_back("start", micros(span.start_time_unix_nano));
  entry.emplace_back("status", has_error_status(span) ? "error" : "ok");
  return json::Object::from_unsorted(std::move(entry));
}

std::vector<json::Value> exception_errors(Uint128 trace_id, const SpanRecord& record, bool is_local_root,
                                          bool status_error) {
  std::vector<json::Value> out;
  for (const Event& event : record.span.events) {
    if (event.name != "exception") continue;
    const json::Object attrs = attribute_map(event.attributes);
    const std::string* type = text_attr(attrs, "exception.type");
    const std::string* message = text_attr(attrs, "exception.message");
    std::vector<json::Object::Member> members;
    members.reserve(7);
    members.emplace_back("chain", json::Array{});
    members.emplace_back("frames", json::Array{});
    members.emplace_back("handled", !status_error);
    members.emplace_back("message", message != nullptr ? *message : std::string());
    members.emplace_back("span_id", is_local_root ? json::Value()
                                                  : json::Value(span_entry_id(trace_id, read_u64(record.span.span_id))));
    members.emplace_back("time", micros(event.time_unix_nano));
    members.emplace_back("type", type != nullptr ? *type : std::string("Exception"));
    out.push_back(json::Object::from_unsorted(std::move(members)));
  }
  return out;
}

}  // namespace qb::otlp
