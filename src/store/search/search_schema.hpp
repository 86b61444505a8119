#pragma once
// The search language's schema: every page's keys with their value types and help lines, the text
// of schema/search.json built into the program. The console serves it unchanged to its search box,
// so the box and the store agree on the keys.

#include <string_view>

namespace qb::store {

// The embedded text, byte for byte as in schema/search.json; lives as long as the program.
[[nodiscard]] std::string_view search_schema_text();

}  // namespace qb::store
