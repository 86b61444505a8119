#pragma once
// Pieces of the call rules that their tests reach directly; nothing outside the analysis uses them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "protocol/trace.hpp"

namespace qb::analysis {

// Whether a group of calls took real time: the median duration times the count reaches
// min_ms x 1000, both products saturating at the signed 64-bit limits.
[[nodiscard]] bool reaches_min_time(std::span<const protocol::Span* const> spans, std::int64_t min_ms);

// Appends the field names a MongoDB filter tests (keys in sorted order; $and/$or/$nor branches
// in place; other operators skipped), each once.
void index_fields(const json::Value& value, std::vector<std::string>& fields);

// The slow-query hint that names the index to create, from the span's JSON statement (filter,
// query, or the first pipeline stage's $match, then sort) and collection; none when it cannot be
// built (no statement, not JSON, no collection, no field but _id).
[[nodiscard]] std::optional<std::string> mongodb_index_hint(const protocol::Span& span);

}  // namespace qb::analysis
