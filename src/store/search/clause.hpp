#pragma once
// What the search language compiles to, and the shapes of its compilers. A Clause is a condition
// for a WHERE: SQL text made only from the store's own fragments (columns, operators, "?"), and the
// user's values as parameters, one per "?" in order. No user value ever enters the SQL text.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "store/sql_value.hpp"
#include "store/search/search_token.hpp"

namespace qb::store {

struct Clause {
  std::string sql;
  std::vector<SqlValue> params;

  friend bool operator==(const Clause&, const Clause&) = default;
};

// Compiles one filter token, or gives the message that tells the user what is wrong with it. Holds
// only data fixed when it is made; many threads may call one at once.
using KeyCompiler = std::function<std::expected<Clause, std::string>(const SearchToken&)>;

// Compiles a page's free text (every free word of a search, joined by one space). Cannot fail. An
// empty `sql` means the text asks for nothing, and the search gets no part for it.
using TextCompiler = std::function<Clause(std::string_view)>;

// Makes the compiler of one key under a prefix key ("extra.order_id" under "extra.*").
using PrefixCompiler = std::function<KeyCompiler(std::string_view key)>;

}  // namespace qb::store
