/*
 * Turns one search token into a SQL condition on a column fixed when the compiler is made. The
 * public functions return lambdas that own their column text and settings, and the clause
 * functions do the work for each token. They check the operator or parse the value, then build the
 * SQL and its parameters side by side, so the order of "?" and parameters must stay the same. The
 * casing compilers change the value first and leave the rest to the compiler they wrap.
 */
#include "store/search/key_compilers.hpp"

#include <utility>

#include "base/unicode_case.hpp"
#include "store/search/search_time.hpp"
#include "store/search/search_values.hpp"

namespace qb::store {
namespace {

// Returns a reference, so a token without a key needs an empty string that outlives the call.
const std::string& key_of(const SearchToken& token) {
  static const std::string kNone;
  return token.key ? *token.key : kNone;
}

// route:/a,/b* gives "c = ? OR c LIKE ? ESCAPE '\'" with two parameters, and != puts NOT around
// the whole group. A row whose column is NULL passes neither form, because NOT NULL is still NULL
// in SQL; the column text "NULL" therefore matches nothing.
std::expected<Clause, std::string> text_clause(const std::string& column, const SearchToken& token) {
  if (token.op != ":" && token.op != "!=") return std::unexpected(key_of(token) + " supports only : and !=");
  Clause clause;
  std::string joined;
  for (const std::string& item : split_values(token)) {
    if (!joined.empty()) joined += " OR ";
    if (item.find('*') != std::string::npos) {
      joined += column + " LIKE ? ESCAPE '\\'";
      clause.params.emplace_back(glob_to_like(item));
    } else {
      joined += column + " = ?";
      clause.params.emplace_back(item);
    }
  }
  clause.sql = token.op == "!=" ? "NOT (" + joined + ")" : std::move(joined);
  return clause;
}

std::expected<Clause, std::string> number_clause(const std::string& column, ValueParser parser,
                                                 const std::string& description, const SearchToken& token) {
  // Only ":" and "!=" accept a comma list. A range operator hands its whole value to the parser as
  // one item.
  const bool listable = token.op == ":" || token.op == "!=";
  const std::vector<std::string> items = listable ? split_values(token) : std::vector<std::string>{token.value};
  auto numbers = parse_number_list(items, parser);
  if (!numbers) {
    return std::unexpected(key_of(token) + " expects " + description + ", got " + quote_value(token.value));
  }
  Clause clause;
  if (numbers->size() == 1) {
    // Apart from ":", which becomes "=", the operator goes into the SQL as it stands, so it must
    // be one that SQL knows.
    clause.sql = column + " " + (token.op == ":" ? std::string("=") : token.op) + " ?";
    clause.params.emplace_back(numbers->front());
    return clause;
  }
  // Range operators pass a single item, so a longer list comes from ":" or "!=": status:200,404
  // gives "c IN (?, ?)".
  clause.sql = column + (token.op == ":" ? " IN (" : " NOT IN (");
  for (std::size_t i = 0; i < numbers->size(); ++i) {
    clause.sql += i == 0 ? "?" : ", ?";
    clause.params.emplace_back((*numbers)[i]);
  }
  clause.sql += ")";
  return clause;
}

// The lower bound is inclusive and the upper one exclusive, so a row exactly at the instant passes
// since and fails until.
std::expected<Clause, std::string> time_clause(const std::string& column, bool until, const SearchToken& token) {
  const std::string& key = key_of(token);
  if (token.op != ":") return std::unexpected(key + " supports only :, like " + key + ":15m");
  auto instant = parse_time(token.value, now_micros());
  if (!instant) {
    return std::unexpected(key + " expects a time like 15m, 2h, 1d or 2026-10-07T13:30, got " +
                           quote_value(token.value));
  }
  Clause clause;
  clause.sql = column + (until ? " < ?" : " >= ?");
  clause.params.emplace_back(*instant);
  return clause;
}

}  // namespace

KeyCompiler text_compiler(std::string column) {
  return [column = std::move(column)](const SearchToken& token) { return text_clause(column, token); };
}

KeyCompiler number_compiler(std::string column, ValueParser parser, std::string description) {
  return [column = std::move(column), parser, description = std::move(description)](const SearchToken& token) {
    return number_clause(column, parser, description, token);
  };
}

KeyCompiler level_compiler(std::string column) {
  return number_compiler(std::move(column), parse_level, kLevelDescription);
}

KeyCompiler time_compiler(std::string column, bool until) {
  return [column = std::move(column), until](const SearchToken& token) { return time_clause(column, until, token); };
}

KeyCompiler uppercase_compiler(KeyCompiler inner) {
  return [inner = std::move(inner)](const SearchToken& token) {
    // Works on a copy because the token is const and belongs to the caller. Key and operator stay
    // as typed, but a message from the inner compiler that quotes the value shows it in the
    // changed case.
    SearchToken cased = token;
    cased.value = base::to_upper(token.value);
    return inner(cased);
  };
}

KeyCompiler lowercase_compiler(KeyCompiler inner) {
  return [inner = std::move(inner)](const SearchToken& token) {
    SearchToken cased = token;
    cased.value = base::to_lower(token.value);
    return inner(cased);
  };
}

}  // namespace qb::store
