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
//   the agent opens the file ── row '' dropped ── a small store: the table filled again from every
//                               record, the row '' with it, in the open's transaction
//                             └ a large one: counted again between the writer's transactions (below)
//   a transaction of batches begins
//     ─┬─ another connection committed since the last one (PRAGMA data_version)?
//      │     ├─ no logs left (the console's clearing): table emptied, row '' kept
//      │     └─ else: row '' dropped (and a count under way given up) until the next start
//      ├─ a count under way that has reached the last record: its names become the table, row ''
//      │  with them
//      └─ with the row '' there, each batch keeps the table
//
// and a read that does not find the row '' reads the records themselves. Another connection that
// writes records while the agent runs (none does but the clearing) makes the table wrong until the
// writer's next batch notices it.
//
// Counting again at the start: one statement over every record of a large store holds the writer
// for as long as it reads them (15 s from a cold disk at 300,000 traces, more than the writer's
// queue holds at 250 traces/s). So a large store is counted in ranges of the records' rowids, each a
// short statement of the writer's between its transactions (one before each transaction of batches,
// and more while its queue is empty), into the writer's temporary table log_extra_keys_refill. That
// table holds the names of the records stored now up to the last rowid counted, whatever the
// batches did since the count began: a batch adds the changes of the records at or below that
// rowid to it instead of to log_extra_keys (records above it are counted by later ranges, and new
// ones come above it but where SQLite reuses the greatest rowid a batch just deleted). Being a
// temporary table of the writer's connection, it is rolled back with the batch that changed it.
// When no record is left above the last rowid counted, the next transaction makes it the table.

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

// Fills the table again from every log record, with the row '', in one statement: for open_store's
// transaction on a small store.
inline constexpr std::string_view kRefillLogExtraKeys =
    "DELETE FROM log_extra_keys; "
    "INSERT INTO log_extra_keys (key, logs) SELECT json_each.key, count(*) FROM (SELECT attrs FROM logs WHERE (attrs "
    "LIKE '%extra.%' OR instr(attrs, '\\') > 0) AND json_valid(attrs)) AS logs, json_each(logs.attrs) WHERE "
    "json_each.key LIKE 'extra.%' GROUP BY json_each.key; "
    "INSERT INTO log_extra_keys (key, logs) VALUES ('', 0)";

// The writer's state of the table, kept in its Store.
struct LogExtraKeys {
  bool keeps = false;       // a Store made by open_store, whose batches keep the table
  bool refilling = false;   // counting again in ranges, into log_extra_keys_refill
  std::int64_t counted_up_to = 0;  // the last rowid of logs the ranges counted
  std::int64_t range_rowids = 0;   // rowids the next range reads; 0 before the first
  std::int64_t seen = -1;   // the data_version the last transaction began with; -1 before the first
  bool counting = false;    // the transaction under way keeps the table (it found the row '')
  bool folding = false;     // the transaction under way keeps log_extra_keys_refill instead
  std::map<std::string, std::int64_t, std::less<>> changes;  // of the batch under way, by name
};

// Starts counting again in ranges (see above), for open_store's transaction on the writer's
// connection, after the row '' has been dropped.
[[nodiscard]] std::expected<void, StoreError> begin_log_extra_keys_refill(sqlite::Connection& connection,
                                                                          LogExtraKeys& state);

// Run in open_store's transaction on the writer's connection: drops the row '' (the SDKs may have
// written records since the agent last kept the table). The caller fills it again, at once or by
// `refill`.
[[nodiscard]] std::expected<void, StoreError> stop_trusting_log_extra_keys(sqlite::Connection& connection);

// While a count is under way and the last transaction did not end it: counts the next range of
// records, sized towards the store's range pacing (detail::range_pacing(), ~40 ms), in statements
// of its own outside any transaction; once no record is left above it, ends the count in a short
// transaction of its own (as a transaction of batches would). Run by write_batches before its
// transaction, and by the writer while its queue is empty. A failure gives the count up, leaving
// the table untrusted until the next start: the reads read the records themselves, only slower, so
// the writer goes on. Writer thread only.
void step_log_extra_keys_refill(sqlite::Connection& connection, LogExtraKeys& state);
// Whether step_log_extra_keys_refill has work left.
[[nodiscard]] inline bool log_extra_keys_refill_due(const LogExtraKeys& state) {
  return state.refilling && !state.counting;
}

// Run at the start of each transaction of batches: notices another connection's commits since the
// last transaction began, ends a count that has reached the last record (see above), and tells
// whether the batches keep the table or the count. A Store not made by
// open_store keeps nothing and drops the row '' when the table is there.
[[nodiscard]] std::expected<void, StoreError> begin_log_extra_keys(sqlite::Connection& connection, LogExtraKeys& state);

// Run at the start of each batch inside the transaction (write_batches writes several, each in a
// savepoint): forgets the changes counted by a batch that failed before it, which its savepoint's
// rollback took back from the table along with its records.
inline void begin_batch_log_extra_keys(LogExtraKeys& state) { state.changes.clear(); }

// Counts the names of one trace's records (`sign` -1 for the stored copy a batch is about to
// replace, +1 for the records it wrote), or of the traces rotation is about to delete (listed in
// the writer's temporary table `pruned`), into the batch's changes; while a count is under way,
// only of the records at or below its last rowid.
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
// table, or to the count under way.
[[nodiscard]] std::expected<void, StoreError> end_log_extra_keys(sqlite::Connection& connection, LogExtraKeys& state);

}  // namespace qb::store
