#pragma once
// The query string of a console request, read into a map of texts, and the percent-decoding of
// path segments. Reading never fails: the console's parameters take defaults rather than refuse.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qb::console {

// Parameter name -> value, names matched exactly (case included).
using QueryMap = std::map<std::string, std::string, std::less<>>;

// Splits `query` (the text after "?", without it) at "&" into pairs and each pair at its first
// "="; names and values are percent-decoded with "+" as a blank, and bytes that do not form UTF-8
// are replaced by U+FFFD. A pair without "=" gives its name with the empty text; when a name
// comes more than once, the last one counts. Empty pieces ("a=1&&b=2") are skipped.
[[nodiscard]] QueryMap read_query(std::string_view query);

// The bytes that `text` percent-encodes: "%hh" (either case) becomes its byte, a "%" without two
// hex digits stays as it is, and "+" becomes a blank only when `plus_is_blank` (query strings, not
// paths). The result may hold any byte, NUL and invalid UTF-8 included.
[[nodiscard]] std::string percent_decode(std::string_view text, bool plus_is_blank);

// The value of `name`, or none.
[[nodiscard]] std::optional<std::string_view> query_value(const QueryMap& query, std::string_view name);

}  // namespace qb::console
