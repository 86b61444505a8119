#pragma once
// The fixed regular expressions of the analysis. Each is compiled on its first use, behind a
// once-only guard, and then shared read-only by every thread until the process ends. They are
// constants of the program: compiling them cannot fail (a failure aborts, as a programming error).
// All use Unicode semantics for \s, \w, \d and \b; (?i) makes a whole pattern case-insensitive.

#include "base/regex.hpp"

namespace qb::analysis::patterns {

// Compiles one of the analysis's own fixed patterns (here and in the OpenTelemetry mapping). They
// are constants of the program, so one that does not compile is reported and the process aborts,
// on its first use, in every test run.
[[nodiscard]] base::Regex compile_fixed(std::string_view pattern);

// \s+ : runs of white space (titles made from free text).
[[nodiscard]] const base::Regex& space_run();
// :\d+ in  : a line number before " in " (culprits made stable against moved code).
[[nodiscard]] const base::Regex& line_number_in();
// (?i)\b(?:LIMIT|FETCH\s+(?:FIRST|NEXT)|TOP|ROWNUM)\b : a SELECT that limits its rows.
[[nodiscard]] const base::Regex& row_limit();
// (?i)\bI?LIKE\s+(?:UPPER\(|LOWER\()?'% : a LIKE whose literal pattern starts with a wildcard.
[[nodiscard]] const base::Regex& like_leading_wildcard();
// (?i)\bI?LIKE\b : the LIKE or ILIKE keyword.
[[nodiscard]] const base::Regex& like_keyword();
// (?i)WHERE (?:[`"]?\w+[`"]?\.)?[`"]?id[`"]? = (?:%s|\?|\$\d+) : a lookup by primary key.
[[nodiscard]] const base::Regex& where_id();
// (?i)\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b : a UUID.
[[nodiscard]] const base::Regex& uuid_id();
// (?i)\b[0-9a-f]{16,}\b : a hexadecimal id of 16 digits or more.
[[nodiscard]] const base::Regex& hex_id();
// \b\d+\b : a whole decimal number.
[[nodiscard]] const base::Regex& number_id();

}  // namespace qb::analysis::patterns
