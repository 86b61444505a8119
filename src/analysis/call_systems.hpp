#pragma once
// How call systems are named to people: the label of a system in the console's and the store's
// counts, and the batching advice that fits a known system's client. Pure; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace qb::analysis {

// "mongodb" -> "MongoDB", "http" -> "HTTP calls", "sql" -> "Database", ...; a system the table does
// not know (the empty one included) comes back unchanged.
[[nodiscard]] std::string system_display_name(std::string_view system);

// The N+1 hint written for a known datastore or broker ("sqs" -> send in batches of 10, ...), or
// none for any other system.
[[nodiscard]] std::optional<std::string_view> system_batch_hint(std::string_view system);

}  // namespace qb::analysis
