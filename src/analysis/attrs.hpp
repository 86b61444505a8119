#pragma once
// How the issue rules, the call classification and the OpenTelemetry mapping read attribute values.
// Attributes are arbitrary JSON; these readers fix one reading of every JSON kind, so that a rule
// never has to decide again what a missing key, a null, a number or an object means as text.
// All functions are pure and thread-safe; views they return point into their argument.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace qb::analysis {

// attrs.find(key), for the rules' loops over spans. Span attributes are a handful of members, and
// one pass over them that compares lengths first (so bytes only of the key that matches) finds a
// key sooner than the binary search, which compares bytes at each of its steps; large objects still
// take the binary search.
[[nodiscard]] const json::Value* find_attr(const json::Object& attrs, std::string_view key);

// Whether a value counts as set. Missing (nullptr) and null are not; a boolean when true; a number
// when not zero (0, 0.0 and -0.0 are not); a string, array or object when not empty.
[[nodiscard]] bool truthy(const json::Value* value);

// A value shown as text in titles, group keys and fingerprint parts:
//   missing or null -> "None"; true/false -> "True"/"False";
//   an integer that fits a signed 64-bit integer -> its decimal digits;
//   a double, or an unsigned integer of 2^63 or more taken as a double -> "3.0" when it is whole and
//     below 1e16 in magnitude, else the shortest text that reads back to it ("0.5", "1e16");
//   a string -> itself; an array or object -> its compact JSON text (keys sorted).
[[nodiscard]] std::string attr_text(const json::Value* value);
// The same, appended to `out` (saves the temporary on hot paths).
void append_attr_text(std::string& out, const json::Value* value);

// attr_text without a copy when the value is a string: a view of the string itself, or else of
// `scratch`, which receives the text. Valid while both the value and `scratch` are unchanged.
[[nodiscard]] std::string_view attr_text_view(const json::Value* value, std::string& scratch);

// attr_text of attrs[key] when the key is present and its value truthy; otherwise the fallback.
[[nodiscard]] std::string attr_text_or(const json::Object& attrs, std::string_view key, std::string_view fallback);

// A copy of attrs[key] when it is a JSON string (the empty one included); none for a missing key
// or any other JSON kind.
[[nodiscard]] std::optional<std::string> string_attr(const json::Object& attrs, std::string_view key);
// The same without the copy: the string inside `attrs`, or nullptr.
[[nodiscard]] const std::string* find_string(const json::Object& attrs, std::string_view key);

// A numeric attribute read as a signed 64-bit integer: an integer that fits gives its value;
// missing, null, a double, any non-number and an unsigned integer of 2^63 or more give 0.
[[nodiscard]] std::int64_t int_reading(const json::Value* value);

// Whether the text, upper-cased (full Unicode mapping), begins with "SELECT". No white space is
// skipped first.
[[nodiscard]] bool starts_with_select(std::string_view text);

// Unicode White_Space (base/unicode_space.hpp): U+0009-U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
[[nodiscard]] bool is_space(char32_t c);
// The text without leading and trailing white space of that set (a view into `text`). Ill-formed
// UTF-8 is never taken for white space, and never stops the scan from being safe.
[[nodiscard]] std::string_view trim(std::string_view text);
[[nodiscard]] std::string_view trim_start(std::string_view text);
[[nodiscard]] std::string_view trim_end(std::string_view text);
// The first white-space separated word of the text, empty when it has none.
[[nodiscard]] std::string_view first_word(std::string_view text);
// Whether the text holds at least one white-space character of that set.
[[nodiscard]] bool contains_space(std::string_view text);

}  // namespace qb::analysis
