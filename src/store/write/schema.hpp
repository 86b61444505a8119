#pragma once
// The store's schema: the SQL text embedded in the program (from schema/store.sql, the file format
// that the agent and the SDKs keep identical), its version, and the tables a reset drops.

#include <array>
#include <expected>
#include <optional>
#include <string_view>

#include "store/sqlite/connection.hpp"
#include "store/store_error.hpp"

namespace qb::store {

// The whole schema text, as embedded. Every statement creates only what is missing.
[[nodiscard]] std::string_view schema_text();

// The schema text split at its lines "-- Read indexes" and "-- Kept tallies": the tables and the
// indexes that writing needs, which every open makes sure of; the indexes that only the console's
// reads use, which a store written before them may get later; and the peers' tallies with the
// triggers that keep them, a script that (re)makes and fills them from the rows there, run only at
// the open of a store of few traces and after the console's clearing (see open_store). Views into
// schema_text().
struct SchemaParts {
  std::string_view tables;
  std::string_view read_indexes;
  std::string_view tallies;
};
[[nodiscard]] SchemaParts schema_parts();

// Whether the file has the peers' tallies and every trigger that keeps them; a store without them is
// read from its peers rows.
[[nodiscard]] std::expected<bool, StoreError> has_peer_tallies(sqlite::Connection& connection);
// The tallies' tables and triggers, dropped by a reset and around the console's clearing.
inline constexpr std::array<std::string_view, 2> kTallyTables = {"peer_tallies", "peer_alias_tallies"};
inline constexpr std::array<std::string_view, 3> kTallyTriggers = {"peers_tally_insert", "peers_tally_delete",
                                                                   "peers_tally_update"};

// The CREATE statement of one index of the schema text (its whole line), or none.
[[nodiscard]] std::optional<std::string_view> index_statement(std::string_view name);

// The text after "-- version: " on the schema's first line that starts so ("19"), a view into
// schema_text(). A schema without that line is a broken build: the program stops with a message.
[[nodiscard]] std::string_view schema_version();

// Full-text index of log messages, created apart from the schema: an SQLite without FTS5 still gets
// a working store, only without full-text search.
inline constexpr std::string_view kLogsFtsSql = "CREATE VIRTUAL TABLE IF NOT EXISTS logs_fts USING fts5(message, logger)";

// Every table of the store, in the order a reset drops them.
inline constexpr std::array<std::string_view, 14> kStoreTables = {
    "meta", "traces", "issues", "issue_traces", "logs", "logs_fts", "calls",
    "mails", "links", "peers", "task_enqueues", "task_runs", "w3c", "log_extra_keys",
};

namespace detail {
// Finds the version line in any schema text; none when it has no such line.
[[nodiscard]] std::optional<std::string_view> find_schema_version(std::string_view schema);
}  // namespace detail

}  // namespace qb::store
