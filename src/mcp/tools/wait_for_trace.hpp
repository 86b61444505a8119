#pragma once
// wait_for_trace: polls the store until a trace that matches the query and was recorded after the
// reference (the `after` trace's start, else the moment of the call) is stored, then answers it as
// get_trace does. It holds its pool thread for the whole wait.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace qb::mcp {

// The earliest new trace among `rows` (newest first, as list_traces gives them): a row counts when
// its start is after `since` and its id is not `after`; of those the one with the smallest start,
// the first in list order on a tie. Nullptr when none counts.
[[nodiscard]] const json::Object* first_new_trace(const std::vector<json::Object>& rows, std::int64_t since,
                                                  std::string_view after);

}  // namespace qb::mcp
