#pragma once
// The one JSON writer of the agent. Objects come out in their (sorted) key order; strings escape
// exactly '"', '\\' and the bytes below 0x20 (\b \t \n \f \r, else \u00xx lowercase), writing '/',
// DEL and non-ASCII characters raw. Numbers: integers in decimal; doubles in the shortest text that
// reads back to the same value, always with a fraction or exponent ("100.0", "1e16", "1.5e-7",
// "-0.0", "0.001"); a non-finite double, which JSON cannot hold, is written as null.

#include <string>
#include <string_view>

#include "json/value.hpp"

namespace qb::json {

void append_string(std::string& out, std::string_view s);  // quoted and escaped
void append_double(std::string& out, double d);
void append_compact(std::string& out, const Value& v);
void append_pretty(std::string& out, const Value& v);  // two spaces per level, ": " after keys

[[nodiscard]] std::string to_compact(const Value& v);
[[nodiscard]] std::string to_pretty(const Value& v);
[[nodiscard]] std::string double_text(double d);

}  // namespace qb::json
