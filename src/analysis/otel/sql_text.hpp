#pragma once
// The text of an SQL statement as the query rules want it: white space collapsed, a fingerprint
// under which repeats of one query with different numbers of IN placeholders are equal, and a short
// name (verb and first table) for the span. Statements come from any driver in any dialect, so
// these are text transformations that accept anything and never fail.
//
// Pure functions; any thread (the patterns are compiled once, on first use).

#include <string>
#include <string_view>

namespace qb::analysis::otel {

// Every run of Unicode white space replaced by one space, then trimmed at both ends.
[[nodiscard]] std::string collapse_space(std::string_view text);

// collapse_space of the statement, then every IN list made only of placeholders (%s, ?, $1; split
// by a comma and at most one space) replaced by "IN (...)". Lists of literal values stay, so do
// "IN(%s)" without the space and "IN (%s , %s)" with a space before a comma.
[[nodiscard]] std::string sql_fingerprint(std::string_view statement);
// The same for a statement already collapsed (collapse_space changes nothing the second time), so
// a caller that has the collapsed text does not pay for collapsing again.
[[nodiscard]] std::string sql_fingerprint_of_collapsed(std::string_view collapsed);

// The span name of a collapsed statement: its first word upper-cased ("SQL" when there is none),
// or "SELECT COUNT" for a SELECT COUNT(, followed by the first table after FROM, INTO, UPDATE or
// JOIN when there is one ("SELECT users", "BEGIN").
[[nodiscard]] std::string sql_span_name(std::string_view collapsed);

}  // namespace qb::analysis::otel
