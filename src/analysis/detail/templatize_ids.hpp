#pragma once
// The two ways templatize_ids can run, for the test that holds them equal: the three fixed
// patterns, which handle any text, and the byte scan that replaces them for ASCII text (the usual
// path, URL, key or collection name), where Unicode digits and word boundaries reduce to ASCII ones.

#include <string>
#include <string_view>

namespace qb::analysis::detail {

[[nodiscard]] std::string templatize_ids_by_patterns(std::string_view text);
// Only for text without bytes above 0x7F.
[[nodiscard]] std::string templatize_ascii_ids(std::string_view text);

}  // namespace qb::analysis::detail
