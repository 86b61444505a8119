#pragma once
// Reading attributes by type while building documents: a value of another type counts as absent.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace qb::otlp::detail {

inline const std::string* text_attr(const json::Object& attrs, std::string_view key) {
  const json::Value* v = attrs.find(key);
  return v != nullptr ? v->as_string() : nullptr;
}

// The text of the first key that holds one.
inline const std::string* first_text(const json::Object& attrs, std::initializer_list<std::string_view> keys) {
  for (const std::string_view key : keys) {
    if (const std::string* s = text_attr(attrs, key)) return s;
  }
  return nullptr;
}

// Nanoseconds since the epoch to microseconds, rounded down; a duration is 0 when the end is
// before the start.
constexpr std::uint64_t micros(std::uint64_t nanos) { return nanos / 1000; }
constexpr std::uint64_t duration_micros(std::uint64_t start, std::uint64_t end) {
  return end > start ? (end - start) / 1000 : 0;
}

}  // namespace qb::otlp::detail
