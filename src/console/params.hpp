#pragma once
// The readers of the console's common query parameters. None of them fails: a malformed number
// takes its default or counts as absent, an absent text is empty, so parameters alone never turn a
// request into an error answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "console/query_map.hpp"

namespace qb::console {

inline constexpr std::int64_t kDefaultLimit = 100;
inline constexpr std::int64_t kMaxLimit = 500;

// The text of "q" (the search text); empty when absent.
[[nodiscard]] std::string param_search(const QueryMap& query);

// The text of "service"; empty when absent.
[[nodiscard]] std::string param_service(const QueryMap& query);

// "limit" clamped to 1..500; 100 when absent or not a number (an optional sign and digits that fit
// a signed 64-bit integer, nothing else), so a value beyond 64 bits gives 100, not 500.
[[nodiscard]] std::int64_t param_limit(const QueryMap& query);

// "before" when it is non-empty, ASCII digits only (no sign) and fits a signed 64-bit integer;
// else none.
[[nodiscard]] std::optional<std::int64_t> param_before(const QueryMap& query);

// The calls routes' search text: q alone when "system" is absent or empty, else
// `system:"<system without its double quotes>" <q>` (the blank stays when q is empty).
[[nodiscard]] std::string query_with_system(const QueryMap& query);

// Exactly 26 bytes, each an ASCII digit or upper-case ASCII letter. Looser than the id alphabet
// (I, L, O and U pass): the store decides whether such a trace exists.
[[nodiscard]] bool is_trace_id(std::string_view text);

}  // namespace qb::console
