#pragma once
// Upper- and lower-casing of whole UTF-8 texts with the full Unicode case mappings, the ones where
// one character may become several ("ß" upper-cases to "SS", "İ" lower-cases to "i" and a combining
// dot above, and a capital sigma that ends a word lower-cases to "ς"). The analysis compares and
// shows verbs and methods upper- or lower-cased, and SDKs in other languages case them this way.
//
// Pure functions, any thread. Ill-formed UTF-8 bytes are copied unchanged.

#include <string>
#include <string_view>

namespace qb::base {

[[nodiscard]] std::string to_upper(std::string_view text);
[[nodiscard]] std::string to_lower(std::string_view text);

}  // namespace qb::base
