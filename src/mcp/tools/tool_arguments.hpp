#pragma once
// How the tools read their arguments. The client sees the catalogue's schemas, but a call is never
// refused for breaking them: a value of the wrong type reads as absent, a number out of bounds is
// clamped, and keys a tool does not read are ignored.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace qb::mcp {

// The string argument with Unicode White_Space trimmed from both ends; "" for any other value or
// none.
[[nodiscard]] std::string text_argument(const json::Object& args, std::string_view name);

// An integer that fits int64 (negative ones too), clamped to [minimum, maximum]; the default for
// anything else: no value, "7", 5.0, 1e3, an integer beyond int64, true.
[[nodiscard]] std::int64_t integer_argument(const json::Object& args, std::string_view name, std::int64_t fallback,
                                            std::int64_t minimum, std::int64_t maximum);

// The text argument, or the failure "{name} is required" when it is empty after trimming.
[[nodiscard]] std::expected<std::string, std::string> required_string(const json::Object& args, std::string_view name);

}  // namespace qb::mcp
