#pragma once
// One page's search: the compiler of each key that the page accepts, its prefix keys and its
// free-text compiler, and `build_where`, which turns a whole search text into one SQL condition.
//
//   timeout status>=500,502 route:/api/*   ->   (http_status >= ?) AND ... AND (name LIKE ? ...)
//
// Filters combine with AND; the comma values of one filter with OR; every free word, quoted phrases
// included, goes to the page's free-text compiler as one text, whose part comes last.

#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/search/clause.hpp"
#include "store/store_error.hpp"

namespace qb::store {

// Immutable once built; shared read-only by every read thread.
struct PageSearch {
  std::map<std::string, KeyCompiler, std::less<>> keys;         // in ascending byte order of the key
  std::vector<std::pair<std::string, PrefixCompiler>> prefixes;  // "extra." for the schema key "extra.*"
  TextCompiler text;
};

using ColumnPair = std::pair<std::string, std::string>;  // key name, column text

// Joins the page's part of the embedded schema with what the page's code supplies. For each key of
// the schema page: a prefix key ("extra.*") takes the prefix compiler listed under that name; a key
// with a custom compiler takes it; any other key gets the compiler of its type over the column of
// its first column pair ("until" is the until-bound of a time key). Custom compilers and columns
// that the schema does not ask for are dropped.
//
// A schema key that finds no compiler is a programming error of the page's code: the process stops
// with a message naming it. Parses the schema anew at every call; pages read often keep the result
// (KeptPageSearch).
[[nodiscard]] PageSearch build_page_search(std::string_view page, std::vector<ColumnPair> columns, TextCompiler text,
                                           std::vector<std::pair<std::string, KeyCompiler>> custom,
                                           std::vector<std::pair<std::string, PrefixCompiler>> prefixed);

// The condition of a whole search text, "1 = 1" with no parameters for an empty one. The first
// token in text order that does not compile stops the compilation: its message comes back as a
// StoreError of the search kind, to be shown to the user unchanged.
//
// A search longer than kMaxSearchBytes, or one whose condition would have more than
// kMaxSearchTerms parts and parameters, is refused with a message too: far beyond anything typed,
// it would otherwise pass SQLite's own limits (LIKE patterns of 50,000 bytes, expressions 1,000
// deep, 32,766 parameters) and fail the read with a database error instead of telling the user.
inline constexpr std::size_t kMaxSearchBytes = 10'000;
inline constexpr std::size_t kMaxSearchTerms = 500;
[[nodiscard]] std::expected<Clause, StoreError> build_where(std::string_view search_text, const PageSearch& page);

}  // namespace qb::store
