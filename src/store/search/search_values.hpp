#pragma once
// How the search language reads and shows the values of its tokens as text: comma lists, wildcard
// patterns for LIKE, and the quoted form in which messages show what the user typed. Pure
// functions, any thread.

#include <string>
#include <string_view>
#include <vector>

#include "store/search/search_token.hpp"

namespace qb::store {

// The value as a message shows it: between apostrophes, or between double quotes when it holds an
// apostrophe and no double quote. Tab, line feed, carriage return, backslash and the chosen quote
// are escaped with a backslash; everything else is written as it is.
[[nodiscard]] std::string quote_value(std::string_view text);

// The token's value cut at every ","; empty pieces are dropped and none is trimmed. When nothing is
// left (an empty value, commas only), the one item is the whole value: the result is never empty.
[[nodiscard]] std::vector<std::string> split_values(const SearchToken& token);

// A LIKE pattern for ESCAPE '\': "*" matches any run of characters, while "%", "_" and "\" typed by
// the user match only themselves ("a_b*" gives "a\_b%"). A NUL, where LIKE would stop reading, is a
// blank.
[[nodiscard]] std::string glob_to_like(std::string_view text);

// The LIKE pattern (ESCAPE '\') of a free text found anywhere in a column: "%" + glob_to_like + "%".
[[nodiscard]] std::string contains_pattern(std::string_view text);

}  // namespace qb::store
