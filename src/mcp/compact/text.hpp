#pragma once
// The small text helpers every MCP answer is made of: durations, ages, texts squeezed onto one
// line, the listing frame and the cut of an answer that grew too long for an AI agent's context.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qb::mcp {

// The longest answer returned whole, in bytes.
inline constexpr std::size_t kAnswerLimit = 16000;
// Between the pieces of one line.
inline constexpr std::string_view kSeparator = " · ";

// Microseconds as "12.3 s" (10 s and more), "150 ms" (100 ms and more) or "0.2 ms", each rounded
// to nearest on the exact value, ties to even. Negative durations keep their sign.
[[nodiscard]] std::string duration_text(std::int64_t micros);

// How long before `now` the time `at` was, truncated to its unit: "59s ago", "1m ago", "1h ago",
// "3d ago". A time in the future is "0s ago".
[[nodiscard]] std::string age_text(std::int64_t at, std::int64_t now);

// The text with every run of Unicode White_Space made one blank and both ends trimmed; when that
// is longer than `max` characters (code points), its first `max` and "…". Bytes that are not UTF-8
// count as one character each and are kept.
[[nodiscard]] std::string one_line(std::string_view text, std::size_t max);

// The answer itself when it is at most kAnswerLimit bytes; else cut at the last line break within
// the limit (or at the limit, never inside a UTF-8 character) with a note of how many bytes went.
[[nodiscard]] std::string cut_answer(std::string answer);

// The header and the lines, one per line; no lines at all: `empty` alone.
[[nodiscard]] std::string join_listing(std::string_view header, std::span<const std::string> lines,
                                       std::string_view empty);

// The pieces joined by `separator`.
[[nodiscard]] std::string join(std::span<const std::string> pieces, std::string_view separator);

}  // namespace qb::mcp
