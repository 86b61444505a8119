#pragma once
// What changed between two stored traces of the same work, typically one request before and after
// a code change: time, SQL, status, issues fixed and new (matched by fingerprint), and the SQL
// statements whose number of runs changed, largest change first.

#include <string>

#include "json/value.hpp"

namespace qb::mcp {

// Reads both documents leniently and never fails. Lines joined by line breaks, none at the end.
[[nodiscard]] std::string compare_view(const json::Value& before, const json::Value& after);

}  // namespace qb::mcp
