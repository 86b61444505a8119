#pragma once
// The compilers of the search language's value types, each bound to one SQL column text. A column
// text is the page code's own fragment (a column, a qualified column, an expression over the stored
// attributes) and goes into the SQL unchanged; the token's value only ever becomes a parameter.
//
//   type                    ":"                        "!="                  ">", "<", ">=", "<="
//   text                    c = ? / c LIKE ? per item  NOT (the same)        message
//   number, duration, level c = ? / c IN (?, ...)      c != ? / c NOT IN     c > ? ... (one value)
//   time (since / until)    c >= ? / c < ?             message               message
//
// Items are the comma list of the value; a text item with "*" is a wildcard pattern.

#include <string>

#include "store/search/clause.hpp"
#include "store/search/search_numbers.hpp"

namespace qb::store {

[[nodiscard]] KeyCompiler text_compiler(std::string column);
// `description` completes the message "{key} expects {description}, got {value}".
[[nodiscard]] KeyCompiler number_compiler(std::string column, ValueParser parser, std::string description);
[[nodiscard]] KeyCompiler level_compiler(std::string column);
// `until`: the column must be before the time; otherwise at or after it. The clock is read when
// the token is compiled.
[[nodiscard]] KeyCompiler time_compiler(std::string column, bool until);

// The inner compiler, given the token with its value upper- (lower-) cased by the full Unicode
// mappings: for columns stored in one case (HTTP methods, task states).
[[nodiscard]] KeyCompiler uppercase_compiler(KeyCompiler inner);
[[nodiscard]] KeyCompiler lowercase_compiler(KeyCompiler inner);

// The descriptions of the number-like types, as messages show them.
inline constexpr const char* kNumberDescription = "a number";
inline constexpr const char* kDurationDescription = "a duration like 200ms or 1.5s";
inline constexpr const char* kLevelDescription = "a level (debug, info, warning, error, critical)";

}  // namespace qb::store
