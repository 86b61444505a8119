#pragma once
// Writing one analysed trace: its `traces` row with the derived columns, and its logs (their
// full-text rows held for the end of the transaction, pending_log_text.hpp), calls, peers, links,
// task links, W3C ids, mails, issues and issue_traces rows.
// A trace id already stored replaces the stored copy: its rows go and each of its issues takes back
// the occurrences that copy added, before the new rows are written.

#include <expected>
#include <optional>
#include <string_view>

#include "protocol/trace.hpp"
#include "store/sqlite/connection.hpp"
#include "store/store_error.hpp"
#include "store/write/pending_log_text.hpp"

namespace qb::store {

// Runs inside the caller's transaction (write_batch); on error the caller must roll back, since
// the trace may be half written. `json` is the document as the writer thread hands it over, stored
// unchanged. Attribute values of any JSON type are accepted. The logs' full-text rows go to
// `log_text`, which the caller writes before its transaction ends (`trace` must live until then);
// nullptr for a store without logs_fts.
[[nodiscard]] std::expected<void, StoreError> write_trace(sqlite::Connection& connection, PendingLogText* log_text,
                                                          const protocol::Trace& trace, std::string_view json);

namespace detail {
// The replacement step alone: takes back the stored copy's issue occurrences and deletes every row
// that belongs to the trace id, except the `traces` row, which the new row replaces.
[[nodiscard]] std::expected<void, StoreError> forget_stored_copy(sqlite::Connection& connection, PendingLogText* log_text,
                                                                 std::string_view trace_id);
// Deletes every row of the per-trace tables whose trace_id satisfies `condition` (a fixed SQL
// fragment of the store, with ?1 bound to `parameter` when given); shared with rotation. The
// full-text rows still held in `log_text` are written first, so that those of the deleted logs go
// with them (nullptr: a store without logs_fts).
[[nodiscard]] std::expected<void, StoreError> delete_trace_rows(sqlite::Connection& connection, PendingLogText* log_text,
                                                                std::string_view condition, std::optional<std::string_view> parameter);
}  // namespace detail

}  // namespace qb::store
