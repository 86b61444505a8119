#include "analysis/otel/sql_params.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <utility>

#include "analysis/attrs.hpp"
#include "analysis/otel/py_literal.hpp"
#include "base/sha1.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace qb::analysis::otel {
namespace {

constexpr std::size_t kHashBytes = 6;

// A suffix that numbers a positional parameter: an optional "+", then digits, within 64 bits.
std::optional<std::uint64_t> position_of(std::string_view suffix) {
  if (!suffix.empty() && suffix.front() == '+') suffix.remove_prefix(1);
  if (suffix.empty()) return std::nullopt;
  for (char c : suffix) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(suffix.data(), suffix.data() + suffix.size(), n);
  if (ec != std::errc() || end != suffix.data() + suffix.size()) return std::nullopt;
  return n;
}

// Attributes "<prefix><suffix>". Numeric suffixes throughout make the parameters positional, in
// numeric order ("db.query.parameter.10" after ".2"); any other suffix makes them all named, in
// the suffixes' byte order, which is the attributes' own order.
std::optional<SqlParams> prefixed_params(const json::Object& attrs, std::string_view prefix) {
  struct Entry {
    std::string_view suffix;
    const json::Value* value;
    std::optional<std::uint64_t> position;
  };
  std::vector<Entry> entries;
  bool positional = true;
  for (const auto& [key, value] : attrs) {
    if (!std::string_view(key).starts_with(prefix)) continue;
    const std::string_view suffix = std::string_view(key).substr(prefix.size());
    entries.push_back({suffix, &value, position_of(suffix)});
    positional = positional && entries.back().position.has_value();
  }
  if (entries.empty()) return std::nullopt;

  SqlParams params;
  params.values.reserve(entries.size());
  if (positional) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return *a.position < *b.position; });
    for (const Entry& e : entries) params.values.push_back(*e.value);
  } else {
    params.names.emplace();
    for (const Entry& e : entries) {
      params.values.push_back(*e.value);
      params.names->emplace_back(e.suffix);
    }
  }
  return params;
}

// "db.postgresql.values": an array as it is, or a string that holds a JSON array.
std::optional<SqlParams> postgresql_values(const json::Object& attrs) {
  const json::Value* value = attrs.find("db.postgresql.values");
  if (value == nullptr) return std::nullopt;
  if (const json::Array* array = value->as_array()) return SqlParams{*array, std::nullopt};
  if (const std::string* text = value->as_string()) {
    auto parsed = json::parse(*text);
    if (!parsed) return std::nullopt;
    if (json::Array* array = parsed->as_array()) return SqlParams{std::move(*array), std::nullopt};
  }
  return std::nullopt;
}

// "db.statement.parameters": the Python repr of the parameters. Any item that is not a plain
// literal drops the whole source, rather than shift the values that follow it.
std::optional<SqlParams> python_params(const json::Object& attrs) {
  const std::string* raw = find_string(attrs, "db.statement.parameters");
  if (raw == nullptr) return std::nullopt;
  const std::string_view text = trim(*raw);
  if (text.size() < 2) return std::nullopt;
  const char open = text.front();
  const char close = text.back();
  const std::string_view inner = text.substr(1, text.size() - 2);

  if ((open == '(' && close == ')') || (open == '[' && close == ']')) {
    SqlParams params;
    for (const std::string& item : split_literal_items(inner)) {
      auto value = parse_py_literal(item);
      if (!value) return std::nullopt;
      params.values.push_back(std::move(*value));
    }
    return params;
  }
  if (open == '{' && close == '}') {
    SqlParams params;
    params.names.emplace();
    for (const std::string& item : split_literal_items(inner)) {
      const auto colon = item.find(':');
      if (colon == std::string::npos) return std::nullopt;
      auto name = parse_py_literal(std::string_view(item).substr(0, colon));
      if (!name || name->as_string() == nullptr) return std::nullopt;
      auto value = parse_py_literal(std::string_view(item).substr(colon + 1));
      if (!value) return std::nullopt;
      params.names->push_back(std::move(*name->as_string()));
      params.values.push_back(std::move(*value));
    }
    return params;
  }
  return std::nullopt;
}

}  // namespace

std::optional<SqlParams> find_sql_params(const json::Object& attrs) {
  if (auto params = prefixed_params(attrs, "db.query.parameter.")) return params;
  if (auto params = prefixed_params(attrs, "db.sql.args.")) return params;
  if (auto params = postgresql_values(attrs)) return params;
  return python_params(attrs);
}

std::string params_hash(const json::Array& values) {
  // The array's compact text, written element by element: wrapping the values in a Value to write
  // them whole would copy every one of them first.
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text.push_back(',');
    json::append_compact(text, values[i]);
  }
  text.push_back(']');
  return base::sha1_hex(text, kHashBytes);
}

void add_sql_params(SqlParams params, AttrsBuilder& out) {
  out.set("db.params_hash", json::Value(params_hash(params.values)));
  out.set("db.params", json::Value(std::move(params.values)));
  if (params.names) {
    json::Array names;
    names.reserve(params.names->size());
    for (std::string& name : *params.names) names.emplace_back(std::move(name));
    out.set("db.param_names", json::Value(std::move(names)));
  }
}

}  // namespace qb::analysis::otel
