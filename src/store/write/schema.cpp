/*
 * Answers questions about the embedded schema text by searching it for fixed markers and line
 * prefixes, without parsing the SQL. The version, the parts and the index statements are views
 * into that one text, so callers get no copies. Only the tally check reads a database: it compares
 * the names in its sqlite_master with the header's lists.
 */
#include "store/write/schema.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace qb::store {

namespace detail {
extern const std::string_view kStoreSchemaText;  // generated from schema/store.sql

std::optional<std::string_view> find_schema_version(std::string_view schema) {
  constexpr std::string_view kPrefix = "-- version: ";
  while (!schema.empty()) {
    std::size_t end = schema.find('\n');
    std::string_view line = schema.substr(0, end);
    // With CRLF line ends the '\r' would otherwise become part of the version, and so of the
    // store's file name.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(kPrefix)) return line.substr(kPrefix.size());
    if (end == std::string_view::npos) break;
    schema.remove_prefix(end + 1);
  }
  return std::nullopt;
}
}  // namespace detail

std::string_view schema_text() { return detail::kStoreSchemaText; }

SchemaParts schema_parts() {
  const std::string_view text = detail::kStoreSchemaText;
  // Each part begins after the newline before its marker line; a missing marker leaves its part empty.
  const auto part_at = [&](std::string_view marker, std::size_t otherwise) {
    const std::size_t at = text.find(marker);
    return at == std::string_view::npos ? otherwise : at + 1;
  };
  const std::size_t tallies = part_at("\n-- Kept tallies", text.size());
  // Capped at `tallies` so that the length below can't wrap around: were the read indexes to begin
  // at 500 and the tallies at 400, both offsets become 400 and the middle part is empty.
  const std::size_t indexes = std::min(part_at("\n-- Read indexes", tallies), tallies);
  return {text.substr(0, indexes), text.substr(indexes, tallies - indexes), text.substr(tallies)};
}

std::expected<bool, StoreError> has_peer_tallies(sqlite::Connection& connection) {
  constexpr std::size_t kNames = kTallyTables.size() + kTallyTriggers.size();
  // Built once: the connection's statement cache keeps the text by reference.
  static const std::string query = [] {
    std::string names;
    const auto add = [&names](std::string_view name) { names += fmt::format("{}'{}'", names.empty() ? "" : ", ", name); };
    for (std::string_view name : kTallyTables) add(name);
    for (std::string_view name : kTallyTriggers) add(name);
    return fmt::format("SELECT count(*) FROM sqlite_master WHERE name IN ({})", names);
  }();
  auto statement = connection.cached(query, "look for the peers' tallies");
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = (*statement)->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // Two tables and three triggers make 5; a file lacking one trigger counts 4 and gets false, as
  // one with none does.
  const bool all = *row && (*statement)->column_int64(0) == static_cast<std::int64_t>(kNames);
  (*statement)->reset();
  return all;
}

std::optional<std::string_view> index_statement(std::string_view name) {
  const std::string_view text = detail::kStoreSchemaText;
  // The closing " ON " makes the whole name match: "calls" doesn't find the statement of
  // "calls_system".
  const std::string prefix = "CREATE INDEX IF NOT EXISTS " + std::string(name) + " ON ";
  const std::size_t at = text.find(prefix);
  if (at == std::string_view::npos) return std::nullopt;
  // On a last line without a newline the length comes out too large, and substr cuts it to the
  // text's end.
  return text.substr(at, text.find('\n', at) - at);
}

std::string_view schema_version() {
  static const std::string_view version = [] {
    std::optional<std::string_view> v = detail::find_schema_version(detail::kStoreSchemaText);
    if (!v) {
      // Without a version every store file name would be wrong; nothing sensible can run.
      std::fputs("schema/store.sql has no '-- version: N' line\n", stderr);
      std::abort();
    }
    return *v;
  }();
  return version;
}

}  // namespace qb::store
