#pragma once
// The lexical layer of the search language: a search text such as
//   kind:http route:/orders/* duration>200ms "payment failed"
// split into tokens. A filter token is key, operator and value; every other run of text is a
// free-text token. Nothing here fails: any text tokenizes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::store {

struct SearchToken {
  // Present for a filter: a lower-case ASCII letter, then lower-case ASCII letters, digits, "_" and
  // ".". Absent for free text.
  std::optional<std::string> key;
  // ":", "!=", ">", "<", ">=" or "<=" for a filter; always ":" for free text.
  std::string op;
  // The filter's value or the free text, without the double quotes at its start and end.
  std::string value;

  friend bool operator==(const SearchToken&, const SearchToken&) = default;
};

// The tokens of `text` in text order. A token is, at each place, the first of these that fits:
//   key op value   where value is "..." (spaces allowed inside) or a run of non-space characters;
//   free text      "..." or a run of non-space characters.
// Operators are tried longest first, so status>=500 is ">=" and route:>5 is ":" with value ">5".
// A double quote that is never closed quotes nothing. Spaces are Unicode White_Space. Bytes that
// are not UTF-8 are read as U+FFFD, so the tokens are always valid UTF-8.
[[nodiscard]] std::vector<SearchToken> tokenize(std::string_view text);

}  // namespace qb::store
