#pragma once
// Compilers that wrap another one: they compile the token with the inner compiler, pass its message
// on unchanged, and put its condition into a larger one (a subquery, a fixed condition beside it).

#include <string>

#include "store/search/clause.hpp"

namespace qb::store::detail {

// "{link_column} IN (SELECT id FROM traces WHERE {inner})": the row's trace matches.
[[nodiscard]] std::expected<Clause, std::string> in_traces_clause(const KeyCompiler& inner,
                                                                  const std::string& link_column,
                                                                  const SearchToken& token);
[[nodiscard]] KeyCompiler in_traces_compiler(KeyCompiler inner, std::string link_column);

// "!=" as the negation of the ":" condition, a row whose value is NULL counting as not matching
// it; every other operator gives the ":" condition. For the keys whose condition is built by hand
// and ignores the operator otherwise, so that db!=replica excludes what db:replica keeps.
[[nodiscard]] Clause negate_for_not_equal(const SearchToken& token, Clause match);

}  // namespace qb::store::detail
