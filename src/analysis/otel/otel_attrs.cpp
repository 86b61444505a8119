#include "analysis/otel/otel_attrs.hpp"

#include <limits>

#include "analysis/otel/int_text.hpp"
#include "json/writer.hpp"

namespace qb::analysis::otel {
namespace {

std::optional<std::string> value_text(const json::Value& value) {
  if (const auto* s = value.as_string()) {
    if (s->empty()) return std::nullopt;
    return *s;
  }
  if (const auto* u = value.as_unsigned()) return std::to_string(*u);
  if (const auto* i = value.as_signed()) return std::to_string(*i);
  if (const auto* d = value.as_double()) return json::double_text(*d);
  if (const auto* b = value.as_bool()) return std::string(*b ? "true" : "false");
  return std::nullopt;
}

}  // namespace

std::optional<std::string> first_attr_text(const json::Object& attrs, Keys keys) {
  for (std::string_view key : keys) {
    const json::Value* value = attrs.find(key);
    if (value == nullptr) continue;
    if (auto text = value_text(*value)) return text;
  }
  return std::nullopt;
}

std::optional<std::int64_t> attr_int(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (const auto* i = value->as_signed()) return *i;
  if (const auto* u = value->as_unsigned()) {
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(*u);
  }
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
  json::Object out;
  for (std::string_view key : {"code.origin", "otel.scope", "error.type", "w3c.span_id", "db.response.returned_rows"}) {
    if (const json::Value* value = attrs.find(key)) out.set(std::string(key), *value);
  }
  return out;
}

void add_server_attrs(const json::Object& attrs, json::Object& out) {
  set_if(out, "server.address", first_attr_text(attrs, {"server.address", "net.peer.name", "net.sock.peer.addr"}));
  if (auto port = first_attr_int(attrs, {"server.port", "net.peer.port", "net.sock.peer.port"})) {
    out.set("server.port", json_int(*port));
  }
}

json::Value json_int(std::int64_t n) {
  if (n >= 0) return json::Value(static_cast<std::uint64_t>(n));
  return json::Value(n);
}

void set_if(json::Object& out, std::string_view key, std::optional<std::string> value) {
  if (value) out.set(std::string(key), json::Value(std::move(*value)));
}

}  // namespace qb::analysis::otel
