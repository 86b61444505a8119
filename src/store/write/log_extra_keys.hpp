#pragma once
// The distinct names beginning "extra." (in any case, as LIKE compares) of the log records'
// attributes, kept by the agent's writer in the table log_extra_keys, so that the search box's
// values (read/completion_values.hpp) need not parse every log record of the store.
//
// The table holds each name with the number of times the records hold it, as json_each finds the
// names in the records' attributes (those that are not JSON have none), and the row with the name
// '' while it is kept: exact, that is, for every record stored. The writer keeps it so inside the
// transaction that writes each batch, in the batch's own savepoint when one transaction writes
// several (batch_writer.hpp): it counts the names of the records of the batch's trace ids before it
// writes them (the stored copies that a trace sent again replaces) and after, and of
// those that rotation deletes, each by SQLite's json_each over the stored text, and adds the
// differences up before it commits. No other writer of the file keeps it: the SDKs write the file
// while no agent runs, and the console's clearing empties it. So
//
//   the agent opens the file ── row '' dropped ── the table filled again from every record, the
//                               row '' with it (at the open, or before the first batch on a large
//                               store)
//   a transaction of batches begins
//     ─┬─ another connection committed since the last one (PRAGMA data_version)?
//      │     ├─ no logs left (the console's clearing): table emptied, row '' kept
//      │     └─ else: row '' dropped until the next start
//      └─ with the row '' there, each batch keeps the table
//
// and a read that does not find the row '' reads the records themselves. Another connection that
// writes records while the agent runs (none does but the clearing) makes the table wrong until the
// writer's next batch notices it.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/trace.hpp"
#include "store/sqlite/connection.hpp"
#include "store/store_error.hpp"

namespace qb::store {

// Fills the table again from every log record, with the row ''. For a transaction of its own, or
// open_store's.
inline constexpr std::string_view kRefillLogExtraKeys =
    "DELETE FROM log_extra_keys; "
    "INSERT INTO log_extra_keys (key, logs) SELECT json_each.key, count(*) FROM (SELECT attrs FROM logs WHERE (attrs "
    "LIKE '%extra.%' OR instr(attrs, '\\') > 0) AND json_valid(attrs)) AS logs, json_each(logs.attrs) WHERE "
    "json_each.key LIKE 'extra.%' GROUP BY json_each.key; "
    "INSERT INTO log_extra_keys (key, logs) VALUES ('', 0)";

// The writer's state of the table, kept in its Store.
struct LogExtraKeys {
  bool keeps = false;      // a Store made by open_store, whose batches keep the table
  bool refill = false;     // to be filled again before the next batch
  std::int64_t seen = -1;  // the data_version the last batch began with; -1 before the first
  bool counting = false;   // the batch under way keeps the table (it found the row '')
  std::map<std::string, std::int64_t, std::less<>> changes;  // of the batch under way, by name
};

// Run in open_store's transaction on the writer's connection: drops the row '' (the SDKs may have
// written records since the agent last kept the table). The caller fills it again, at once or by
// `refill`.
[[nodiscard]] std::expected<void, StoreError> stop_trusting_log_extra_keys(sqlite::Connection& connection);

// Run by write_batches before its transaction: a refill left to the first batch, in a transaction of
// its own. It is tried once; when it fails, the table stays untrusted until the next start and
// the reads read the records themselves, only slower, so the batch goes on.
void refill_log_extra_keys_if_due(sqlite::Connection& connection, LogExtraKeys& state);

// Run at the start of each transaction of batches: notices another connection's commits since the
// last batch began (see above) and whether this batch keeps the table. A Store not made by
// open_store keeps nothing and drops the row '' when the table is there.
[[nodiscard]] std::expected<void, StoreError> begin_log_extra_keys(sqlite::Connection& connection, LogExtraKeys& state);

// Run at the start of each batch inside the transaction (write_batches writes several, each in a
// savepoint): forgets the changes counted by a batch that failed before it, which its savepoint's
// rollback took back from the table along with its records.
inline void begin_batch_log_extra_keys(LogExtraKeys& state) { state.changes.clear(); }

// Counts the names of one trace's records (`sign` -1 for the stored copy a batch is about to
// replace, +1 for the records it wrote), or of the traces rotation is about to delete (listed in
// the writer's temporary table `pruned`), into the batch's changes.
[[nodiscard]] std::expected<void, StoreError> count_trace_log_extra_keys(sqlite::Connection& connection,
                                                                         LogExtraKeys& state,
                                                                         std::string_view trace_id, int sign);
[[nodiscard]] std::expected<void, StoreError> count_pruned_log_extra_keys(sqlite::Connection& connection,
                                                                          LogExtraKeys& state);

// Whether one of the trace's log records has an attribute whose name begins "extra." in any ASCII
// case, as LIKE compares: only then can its stored records hold a name the table counts, since the
// stored attributes are the record's attributes written as JSON, which json_each reads back to the
// same names. A batch counts the records it wrote only for such traces.
[[nodiscard]] bool may_hold_log_extra_keys(const protocol::Trace& trace);

// Run at the end of each batch, before its savepoint is released: adds the batch's changes to the
// table.
[[nodiscard]] std::expected<void, StoreError> end_log_extra_keys(sqlite::Connection& connection, LogExtraKeys& state);

}  // namespace qb::store
