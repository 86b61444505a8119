/*
 * Turns loosely typed span attributes into texts and integers, and writes the ones the conventions
 * share. Readings walk a key list in order, and a value that is present but unreadable does not
 * end the search. Text readings pass through one view function, with the copying form built on it;
 * integer readings have their own path and refuse doubles and booleans.
 */
#include "analysis/otel/otel_attrs.hpp"

#include <limits>

#include "analysis/otel/int_text.hpp"
#include "json/writer.hpp"

namespace qb::analysis::otel {
namespace {

// The result points either into value or into scratch, so both must outlive it.
std::optional<std::string_view> value_view(const json::Value& value, std::string& scratch) {
  if (const auto* s = value.as_string()) {
    // An empty string counts as absent, which lets a later key supply the text.
    if (s->empty()) return std::nullopt;
    return std::string_view(*s);
  }
  if (const auto* u = value.as_unsigned()) {
    scratch = std::to_string(*u);
  } else if (const auto* i = value.as_signed()) {
    scratch = std::to_string(*i);
  } else if (const auto* d = value.as_double()) {
    scratch = json::double_text(*d);
  } else if (const auto* b = value.as_bool()) {
    scratch = *b ? "true" : "false";
  } else {
    return std::nullopt;
  }
  return std::string_view(scratch);
}

}  // namespace

std::optional<std::string_view> first_attr_view(const json::Object& attrs, Keys keys, std::string& scratch) {
  for (std::string_view key : keys) {
    const json::Value* value = attrs.find(key);
    if (value == nullptr) continue;
    if (auto text = value_view(*value, scratch)) return text;
  }
  return std::nullopt;
}

std::optional<std::string> first_attr_text(const json::Object& attrs, Keys keys) {
  std::string scratch;
  // The copy is made while scratch is still alive; a view returned from here would dangle for
  // numbers and booleans.
  if (auto text = first_attr_view(attrs, keys, scratch)) return std::string(*text);
  return std::nullopt;
}

std::optional<std::int64_t> attr_int(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (const auto* i = value->as_signed()) return *i;
  if (const auto* u = value->as_unsigned()) {
    // 9223372036854775808 and above do not fit the signed result, so they give none instead of
    // wrapping to a negative.
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(*u);
  }
  // "404" becomes 404, while "404.0" or " 404" gives none.
  if (const auto* s = value->as_string()) return parse_int64(*s);
  return std::nullopt;
}

std::optional<std::int64_t> first_attr_int(const json::Object& attrs, Keys keys) {
  for (std::string_view key : keys) {
    if (auto n = attr_int(attrs.find(key))) return n;
  }
  return std::nullopt;
}

json::Object kept_attrs(const json::Object& attrs) {
  AttrsBuilder out;
  add_kept_attrs(attrs, out);
  return std::move(out).take();
}

void add_kept_attrs(const json::Object& attrs, AttrsBuilder& out) {
  // Values are copied as JSON, not as text, so a row count sent as a number stays a number.
  for (std::string_view key : {"code.origin", "otel.scope", "error.type", "w3c.span_id", "db.response.returned_rows"}) {
    if (const json::Value* value = attrs.find(key)) out.set(key, *value);
  }
}

// One body for both kinds of destination.
template <class Out>
void add_server_attrs_to(const json::Object& attrs, Out& out) {
  // The type of out selects the set_if overload.
  set_if(out, "server.address", first_attr_text(attrs, {"server.address", "net.peer.name", "net.sock.peer.addr"}));
  if (auto port = first_attr_int(attrs, {"server.port", "net.peer.port", "net.sock.peer.port"})) {
    out.set(std::string("server.port"), json_int(*port));
  }
}

void add_server_attrs(const json::Object& attrs, json::Object& out) { add_server_attrs_to(attrs, out); }
void add_server_attrs(const json::Object& attrs, AttrsBuilder& out) { add_server_attrs_to(attrs, out); }

json::Value json_int(std::int64_t n) {
  // 80 is stored unsigned and -1 signed; the test keeps the cast from changing the value.
  if (n >= 0) return json::Value(static_cast<std::uint64_t>(n));
  return json::Value(n);
}

void set_if(json::Object& out, std::string_view key, std::optional<std::string> value) {
  if (value) out.set(std::string(key), json::Value(std::move(*value)));
}

void set_if(AttrsBuilder& out, std::string_view key, std::optional<std::string> value) {
  if (value) out.set(key, json::Value(std::move(*value)));
}

}  // namespace qb::analysis::otel
