/*
 * Looks arguments up by name and turns missing or wrongly typed values into defaults;
 * required_string builds on text_argument, so a blank or non-string value fails like a missing
 * one.
 */
#include "mcp/tools/tool_arguments.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/unicode_space.hpp"

namespace qb::mcp {

std::string text_argument(const json::Object& args, std::string_view name) {
  const json::Value* value = args.find(name);
  const std::string* text = value != nullptr ? value->as_string() : nullptr;
  // The JSON reader hands over valid UTF-8 only, which the trim needs.
  return text != nullptr ? std::string(base::trim_white_space(*text)) : std::string();
}

std::int64_t integer_argument(const json::Object& args, std::string_view name, std::int64_t fallback,
                              std::int64_t minimum, std::int64_t maximum) {
  const json::Value* value = args.find(name);
  const std::optional<std::int64_t> number = value != nullptr ? value->as_int64() : std::nullopt;
  // Only a number that was sent is clamped; the fallback is returned as it is, so callers pass one
  // within the bounds. std::clamp needs minimum <= maximum.
  return number ? std::clamp(*number, minimum, maximum) : fallback;
}

std::expected<std::string, std::string> required_string(const json::Object& args, std::string_view name) {
  std::string text = text_argument(args, name);
  if (text.empty()) return std::unexpected(fmt::format("{} is required", name));
  return text;
}

}  // namespace qb::mcp
