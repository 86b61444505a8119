#include "store/search/detail/wrapped_clauses.hpp"

#include <utility>

namespace qb::store::detail {

std::expected<Clause, std::string> in_traces_clause(const KeyCompiler& inner, const std::string& link_column,
                                                    const SearchToken& token) {
  auto clause = inner(token);
  if (!clause) return clause;
  clause->sql = link_column + " IN (SELECT id FROM traces WHERE " + clause->sql + ")";
  return clause;
}

KeyCompiler in_traces_compiler(KeyCompiler inner, std::string link_column) {
  return [inner = std::move(inner), link_column = std::move(link_column)](const SearchToken& token) {
    return in_traces_clause(inner, link_column, token);
  };
}

Clause negate_for_not_equal(const SearchToken& token, Clause match) {
  if (token.op != "!=") return match;
  // LIKE and IN give NULL for a NULL operand; ifnull turns that into "no match" before NOT.
  match.sql = "NOT ifnull(" + match.sql + ", 0)";
  return match;
}

}  // namespace qb::store::detail
