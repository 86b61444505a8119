// A trace id sent again (an SDK retrying, a second batch with the same trace) replaces the stored
// copy. Its issues were counted once per issue entry of the stored document, so the same number is
// taken back; reading the document, not issue_traces, matters when one trace holds two issues of
// one fingerprint (counted twice, but one issue_traces row).

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "protocol/trace_reader.hpp"
#include "store/write/trace_rows.hpp"

namespace qb::store::detail {

namespace {

// Per-trace tables, in the order their rows are deleted.
constexpr std::string_view kTraceTables[] = {"logs",  "calls",         "issue_traces", "mails", "links",
                                             "peers", "task_enqueues", "task_runs",    "w3c"};

// The fingerprint of every entry of the stored document's issues list, repeats kept. An unreadable
// document (written by a broken SDK) counts nothing, and each fingerprint is then taken back once.
std::expected<std::vector<std::string>, StoreError> stored_issue_fingerprints(sqlite::Connection& connection,
                                                                              std::string_view trace_id) {
  std::vector<std::string> fingerprints;
  auto statement = connection.prepare("SELECT doc FROM traces WHERE id = ?1", "read the stored copy");
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind(1, trace_id);
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return fingerprints;
  auto stored = protocol::trace_from_slice(statement->column_text(0));
  if (!stored) return fingerprints;
  for (const protocol::Issue& issue : stored->issues) fingerprints.push_back(issue.fingerprint);
  return fingerprints;
}

}  // namespace

std::expected<void, StoreError> delete_trace_rows(sqlite::Connection& connection, PendingLogText* log_text,
                                                  std::string_view condition, std::optional<std::string_view> parameter) {
  auto run = [&](const std::string& sql) -> std::expected<void, StoreError> {
    auto statement = connection.prepare(sql, "delete the rows of a trace");
    if (!statement) return std::unexpected(std::move(statement.error()));
    if (parameter) statement->bind(1, *parameter);
    return statement->run();
  };
  if (log_text != nullptr) {
    if (auto written = log_text->write(connection); !written) return written;
    auto done = run(fmt::format("DELETE FROM logs_fts WHERE rowid IN (SELECT id FROM logs WHERE {})", condition));
    if (!done) return done;
  }
  for (std::string_view table : kTraceTables) {
    if (auto done = run(fmt::format("DELETE FROM {} WHERE {}", table, condition)); !done) return done;
  }
  return {};
}

std::expected<void, StoreError> forget_stored_copy(sqlite::Connection& connection, PendingLogText* log_text,
                                                   std::string_view trace_id) {
  // The fingerprints that the stored copy counted (one issue_traces row each).
  std::vector<std::string> counted;
  {
    auto statement = connection.prepare("SELECT fingerprint FROM issue_traces WHERE trace_id = ?1", "list the stored copy's issues");
    if (!statement) return std::unexpected(std::move(statement.error()));
    statement->bind(1, trace_id);
    for (;;) {
      auto row = statement->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      counted.emplace_back(statement->column_text(0));
    }
  }
  auto entries = stored_issue_fingerprints(connection, trace_id);
  if (!entries) return std::unexpected(std::move(entries.error()));
  {
    auto statement = connection.prepare("UPDATE issues SET occurrences = occurrences - ?2 WHERE fingerprint = ?1",
                                         "take back the stored copy's issues");
    if (!statement) return std::unexpected(std::move(statement.error()));
    for (const std::string& fingerprint : counted) {
      auto times = std::count(entries->begin(), entries->end(), fingerprint);
      statement->bind(1, std::string_view(fingerprint));
      statement->bind(2, static_cast<std::int64_t>(std::max<std::ptrdiff_t>(times, 1)));
      if (auto done = statement->run(); !done) return done;
      statement->reset();
    }
  }
  return delete_trace_rows(connection, log_text, "trace_id = ?1", trace_id);
}

}  // namespace qb::store::detail
