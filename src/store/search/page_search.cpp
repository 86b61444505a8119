/*
 * Joins a page's schema entry with the compilers and columns its code supplies, then uses the
 * result to turn a search text into one parenthesised SQL condition. build_page_search runs first
 * and fills a PageSearch; build_where only reads it, looking up each token's key and running the
 * compiler found there. SQL pieces and their parameters are gathered in two lists that grow
 * together. The "?" marks are matched to values by position, so both lists must keep the same
 * order up to the final join.
 */
#include "store/search/page_search.hpp"

#include <cstdio>
#include <cstdlib>

#include "json/reader.hpp"
#include "store/search/key_compilers.hpp"
#include "store/search/search_schema.hpp"
#include "store/search/search_values.hpp"

namespace qb::store {
namespace {

// Only a defect of the program itself gets here (a broken embedded schema, a page without the
// compiler its schema names): no user input can, so stopping is the honest answer.
[[noreturn]] void stop(const std::string& message) {
  std::fprintf(stderr, "quillbrook-agent: %s\n", message.c_str());
  std::abort();
}

// The key matters only for time columns: "until" asks for the upper bound (column < ?), any other
// time key for the lower one (column >= ?). An entry without a readable type arrives as "" and
// compiles as text.
KeyCompiler compiler_for_type(std::string_view key, std::string_view type, std::string column) {
  if (type == "time") return time_compiler(std::move(column), key == "until");
  if (type == "level") return level_compiler(std::move(column));
  if (type == "number") return number_compiler(std::move(column), parse_number, kNumberDescription);
  if (type == "duration") return number_compiler(std::move(column), parse_duration, kDurationDescription);
  return text_compiler(std::move(column));  // "text", "has" and anything else
}

// Moves the first entry of that name out of the list and erases it, so a second call for the name
// finds a later duplicate or nothing. The value must be moved out before erase, which invalidates
// the iterator.
template <class T>
std::optional<T> take(std::vector<std::pair<std::string, T>>& list, std::string_view name) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->first == name) {
      T found = std::move(it->second);
      list.erase(it);
      return found;
    }
  }
  return std::nullopt;
}

}  // namespace

PageSearch build_page_search(std::string_view page, std::vector<ColumnPair> columns, TextCompiler text,
                             std::vector<std::pair<std::string, KeyCompiler>> custom,
                             std::vector<std::pair<std::string, PrefixCompiler>> prefixed) {
  auto schema = json::parse(search_schema_text());
  if (!schema) stop("schema/search.json is JSON");
  PageSearch search;
  search.text = std::move(text);
  const json::Value* page_keys = schema->find(page);
  const json::Object* keys = page_keys != nullptr ? page_keys->as_object() : nullptr;
  // A page that the schema lacks, or whose entry is not an object, still gets its free-text
  // compiler; each keyed filter on it is then refused as unknown.
  if (keys == nullptr) return search;
  for (const auto& [key, entry] : *keys) {
    const json::Value* type_value = entry.find("type");
    const std::string* type_text = type_value != nullptr ? type_value->as_string() : nullptr;
    const std::string_view type = type_text != nullptr ? std::string_view(*type_text) : std::string_view();
    if (key.ends_with('*')) {
      auto compiler = take(prefixed, key);
      if (!compiler) stop("a prefixed compiler");
      // Drops the star: the schema key "extra.*" is stored as the prefix "extra.".
      search.prefixes.emplace_back(key.substr(0, key.size() - 1), std::move(*compiler));
      continue;
    }
    // Custom compilers are tried before columns, so one wins over a column pair listed for the
    // same key.
    if (auto compiler = take(custom, key)) {
      search.keys.emplace(key, std::move(*compiler));
      continue;
    }
    const ColumnPair* column = nullptr;
    for (const ColumnPair& pair : columns) {
      if (pair.first == key) {
        column = &pair;
        break;
      }
    }
    if (column == nullptr) stop(std::string(page) + "." + key + " needs a column or a custom compiler");
    search.keys.emplace(key, compiler_for_type(key, type, column->second));
  }
  return search;
}

std::expected<Clause, StoreError> build_where(std::string_view search_text, const PageSearch& page) {
  // Escaping for LIKE at most doubles a value: every pattern stays far below SQLite's limit.
  if (search_text.size() > kMaxSearchBytes) {
    return std::unexpected(
        StoreError::search("The search is too long: at most " + std::to_string(kMaxSearchBytes) + " bytes"));
  }
  std::vector<std::string> parts;
  std::vector<SqlValue> params;
  std::string free_text;
  bool has_free_text = false;
  // Appends a clause's SQL and values in one step, which keeps placeholders and parameters
  // aligned.
  const auto add = [&](Clause clause) {
    parts.push_back(std::move(clause.sql));
    for (SqlValue& value : clause.params) params.push_back(std::move(value));
  };

  for (const SearchToken& token : tokenize(search_text)) {
    if (!token.key) {
      // A separate flag, because a free token may have an empty value: testing free_text.empty()
      // would miss it.
      if (has_free_text) free_text += ' ';
      free_text += token.value;
      has_free_text = true;
      continue;
    }
    const std::string& key = *token.key;
    const KeyCompiler* compiler = nullptr;
    // Declared outside the branch because compiler may point to it until the call below.
    KeyCompiler prefixed;
    if (auto it = page.keys.find(key); it != page.keys.end()) {
      compiler = &it->second;
    } else {
      for (const auto& [prefix, make] : page.prefixes) {
        // The key must be longer than the prefix: "extra." alone names nothing and ends as an
        // unknown filter. The maker receives the whole key, prefix included.
        if (key.size() > prefix.size() && key.starts_with(prefix)) {
          prefixed = make(key);
          compiler = &prefixed;
          break;
        }
      }
    }
    if (compiler == nullptr) {
      std::string known;
      for (const auto& [name, unused] : page.keys) {
        if (!known.empty()) known += ", ";
        known += name;
      }
      return std::unexpected(StoreError::search("Unknown filter " + quote_value(key) + ". Use one of: " + known));
    }
    auto clause = (*compiler)(token);
    if (!clause) return std::unexpected(StoreError::search(std::move(clause.error())));
    add(std::move(*clause));
  }
  if (has_free_text) {
    Clause text = page.text(free_text);
    // An empty clause would otherwise become "()", which is not valid SQL.
    if (!text.sql.empty()) add(std::move(text));
  }

  // Each part and each value adds at most about one level to the condition's expression tree.
  if (parts.size() + params.size() > kMaxSearchTerms) {
    // The limit itself is allowed: one part with 499 parameters makes 500 and passes, one more is
    // refused.
    return std::unexpected(
        StoreError::search("The search has too many filters and values: at most " + std::to_string(kMaxSearchTerms)));
  }
  Clause where;
  if (parts.empty()) {
    where.sql = "1 = 1";
    return where;
  }
  // The parentheses keep an OR inside one part from mixing with the AND between parts, since AND
  // binds tighter in SQL.
  for (const std::string& part : parts) {
    if (!where.sql.empty()) where.sql += " AND ";
    where.sql += "(" + part + ")";
  }
  where.params = std::move(params);
  return where;
}

}  // namespace qb::store
