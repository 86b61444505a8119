#pragma once
// Small verbs for the store's tests: a temporary store directory, traces from JSON text, and table
// dumps that read as one line per row.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/temp_dir.hpp"
#include "protocol/trace.hpp"
#include "store/sqlite/connection.hpp"

namespace qb::store::testing {

// A fresh directory for a test's store, removed with everything in it.
using TempDir = base::TempDir;

// The trace document read from its text (a test failure, and an empty trace, when it does not read).
[[nodiscard]] protocol::ReceivedTrace received(std::string json);
// A test data file's text.
[[nodiscard]] std::string testdata(std::string_view name);

// A small document: id, start and the rest of the members as JSON text (may be empty), kind "http".
[[nodiscard]] std::string trace_doc(std::string_view id, std::int64_t start, std::string_view more = "");

// A separate connection on the store file, as a reader or an SDK would have.
[[nodiscard]] sqlite::Connection connect(const std::filesystem::path& file);

// Every row of the query, one line each: values separated by " | ", texts quoted, NULL as NULL.
[[nodiscard]] std::string dump(sqlite::Connection& connection, std::string_view sql);
// The first column of the first row as an integer (the query must give one).
[[nodiscard]] std::int64_t scalar(sqlite::Connection& connection, std::string_view sql);
// The first column of every row as text.
[[nodiscard]] std::vector<std::string> column(sqlite::Connection& connection, std::string_view sql);

}  // namespace qb::store::testing
