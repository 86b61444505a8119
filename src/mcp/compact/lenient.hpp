#pragma once
// How every MCP renderer reads store rows and stored trace documents: leniently. The store hands
// back whatever an SDK sent, so a key may be missing or hold any JSON value; a renderer never
// fails on that, it reads a neutral value instead:
//
//   text     the string value, else ""          (null, a number, a list all read as "")
//   integer  an integer that fits int64, else 0  (a fraction, 5.0, a string, above int64's range)
//   list     the array, else an empty list
//   object   the object, else an empty object    (so its members all read as missing)
//   flag     true only for the JSON value true

#include <cstdint>
#include <string_view>

#include "json/value.hpp"

namespace qb::mcp {

// The value as an object, or a shared empty object when it is another kind.
[[nodiscard]] const json::Object& object_of(const json::Value& value);
// The value as an array, or a shared empty array.
[[nodiscard]] const json::Array& array_of(const json::Value& value);

// The string member, or "" when it is missing or not a string. The view lives as long as `row`.
[[nodiscard]] std::string_view text_of(const json::Object& row, std::string_view key);
[[nodiscard]] std::string_view text_of(const json::Value& row, std::string_view key);

// The integer member (signed or unsigned, if it fits int64), else 0.
[[nodiscard]] std::int64_t int_field(const json::Object& row, std::string_view key);
[[nodiscard]] std::int64_t int_field(const json::Value& row, std::string_view key);

// The array member, or an empty list.
[[nodiscard]] const json::Array& list_of(const json::Object& row, std::string_view key);
[[nodiscard]] const json::Array& list_of(const json::Value& row, std::string_view key);

// The member, or a shared null when it is missing (or `row` is no object).
[[nodiscard]] const json::Value& member_of(const json::Value& row, std::string_view key);

// Whether the member is the JSON value true.
[[nodiscard]] bool flag_of(const json::Value& row, std::string_view key);

// The member `key` of the object member `attrs`, or nullptr.
[[nodiscard]] const json::Value* attr_of(const json::Value& item, std::string_view key);
// The text of `attrs`.`key`.
[[nodiscard]] std::string_view attr_text(const json::Value& item, std::string_view key);

// Two's-complement addition: sums of durations read from documents may be absurd, and wrap
// instead of overflowing.
[[nodiscard]] inline std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

}  // namespace qb::mcp
