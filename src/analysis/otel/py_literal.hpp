#pragma once
// Python literals as Python database instrumentations write a statement's parameters: the repr of
// a tuple, list or dict ("('ada', 7, None)"). Only plain scalars are understood (None, True, False,
// integers, floats, quoted strings); anything richer (byte strings, dates, nested tuples) is a
// failure, so that the caller drops the whole parameter list rather than keep a half-read one.
//
// Pure functions over text; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace qb::analysis::otel {

// Splits the text between a literal's brackets at the commas that stand outside quotes. Items come
// back trimmed of white space; a trailing empty item (the comma of "(1,)") is dropped, while empty
// items before it stay, so that "(1,,2)" still fails when its items are read. Brackets are not
// tracked: a comma inside a nested tuple splits there, and the halves then fail to read.
[[nodiscard]] std::vector<std::string> split_literal_items(std::string_view inner);

// Reads one item: None -> null, True/False -> booleans, a signed 64-bit decimal integer -> that
// integer, another decimal number (or inf/infinity/nan in any case) -> a double, where a value that
// is not finite becomes null; a text quoted with ' or " -> the string between the quotes with \',
// \" and \\ unescaped (no other escape is read). Anything else gives none.
[[nodiscard]] std::optional<json::Value> parse_py_literal(std::string_view item);

}  // namespace qb::analysis::otel
