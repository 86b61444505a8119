/*
 * Turns JSON attribute values into texts, SQL values and hashes for the store. The reading by kind
 * sits in append_attr_text, which attr_text wraps; the optional and truthy variants first decide
 * whether the value counts at all and then hand it to attr_text. attr_sql_value switches on the
 * kind separately, so numbers stay numbers there. No state is shared, so calls need no order.
 */
#include "store/values/value_texts.hpp"

#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "analysis/attrs.hpp"
#include "base/sha1.hpp"
#include "json/writer.hpp"

namespace qb::store {

namespace {

void append_float(std::string& out, double d) {
  // Whole floats keep one decimal so that 2.0 and the integer 2 stay different texts; from 1e16 on
  // the writer's exponent form is shorter and is what the SDKs write too.
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e16) {
    // A whole double of this size prints exactly: 9999999999999998.0 keeps its 16 digits, and
    // negative zero keeps its sign.
    fmt::format_to(std::back_inserter(out), "{:.1f}", d);
  } else {
    json::append_double(out, d);
  }
}

}  // namespace

void append_attr_text(std::string& out, const json::Value& value) {
  switch (value.kind()) {
    case json::Value::Kind::kNull: out += "None"; break;
    case json::Value::Kind::kBool: out += *value.as_bool() ? "True" : "False"; break;
    case json::Value::Kind::kUnsigned: fmt::format_to(std::back_inserter(out), "{}", *value.as_unsigned()); break;
    case json::Value::Kind::kSigned: fmt::format_to(std::back_inserter(out), "{}", *value.as_signed()); break;
    case json::Value::Kind::kDouble: append_float(out, *value.as_double()); break;
    // Raw, without quotes or escapes, so the string "None" and a null give the same text.
    case json::Value::Kind::kString: out += *value.as_string(); break;
    case json::Value::Kind::kArray:
    // Inside a container JSON spelling applies: [null] gives [null], not [None].
    case json::Value::Kind::kObject: json::append_compact(out, value); break;
  }
}

std::string attr_text(const json::Value& value) {
  std::string out;
  append_attr_text(out, value);
  return out;
}

std::optional<std::string> optional_attr_text(const json::Value* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  // as_string is null for other kinds, so 0, false and [] pass on to attr_text.
  if (const std::string* s = value->as_string(); s != nullptr && s->empty()) return std::nullopt;
  return attr_text(*value);
}

std::string truthy_attr_text(const json::Object& attrs, std::string_view key, std::string_view fallback) {
  const json::Value* value = attrs.find(key);
  if (!analysis::truthy(value)) return std::string(fallback);
  return attr_text(*value);
}

SqlValue attr_sql_value(const json::Value* value) {
  if (value == nullptr) return SqlNull{};
  switch (value->kind()) {
    case json::Value::Kind::kNull: return SqlNull{};
    case json::Value::Kind::kBool: return std::int64_t{*value->as_bool() ? 1 : 0};
    case json::Value::Kind::kUnsigned: {
      std::uint64_t u = *value->as_unsigned();
      // 9223372036854775807 still fits; one more becomes a double, which may round:
      // 18446744073709551615 is stored as 18446744073709551616.0.
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
      return static_cast<double>(u);
    }
    case json::Value::Kind::kSigned: return *value->as_signed();
    case json::Value::Kind::kDouble: return *value->as_double();
    case json::Value::Kind::kString: return *value->as_string();
    case json::Value::Kind::kArray:
    case json::Value::Kind::kObject: return json::to_compact(*value);
  }
  return SqlNull{};
}

// Eight bytes of the digest, two digits each.
std::string short_hash(std::string_view text) { return base::sha1_hex(text, 8); }

std::string object_json(const json::Object& object) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : object) {
    // The comma goes before each member but the first, so an empty object leaves just the braces.
    if (!first) out += ',';
    first = false;
    json::append_string(out, key);
    out += ':';
    json::append_compact(out, value);
  }
  out += '}';
  return out;
}

}  // namespace qb::store
