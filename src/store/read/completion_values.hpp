#pragma once
// The values the console's search box offers for its keys, optionally for one service: every list
// holds distinct texts in ascending order.
//
//   "db"       targets of SQL calls (the database aliases)
//   "extra"    attribute names beginning "extra." in log records
//   "job"      names of command traces
//   "logger"   loggers of log records
//   "ops"      {system: its calls' operations}
//   "queue"    task queues ("task.queue" of task traces)
//   "route"    non-empty routes of traces
//   "rpc"      names of rpc traces
//   "targets"  {system: its calls' targets}
//   "task"     names of task traces

#include <expected>
#include <string_view>

#include "json/value.hpp"
#include "store/read/store_reader.hpp"
#include "store/store_error.hpp"

namespace qb::store {

// The values of the whole store, or with a non-empty `service` of that service's traces and their
// logs and calls. A value that is not text is given as its JSON text (a number as its digits),
// except a system, target or operation, which fails the read. Errors are of the SQLite kind. Opens
// its own connection and changes nothing.
//
// The lists of the calls' and logs' columns are read a distinct value at a time through indexes
// (detail/distinct_seeks.hpp); the rest, and with a service every list, walk traces, logs and calls
// in key ranges (detail/value_walks.hpp), each range a statement of its own that sees the store as
// of its own start, so a batch written meanwhile may show in some lists and not in others, and in
// the ranges still to come but not in those read. The log attribute names of the whole store are
// those the writer keeps in log_extra_keys (write/log_extra_keys.hpp); while it does not vouch for
// them, and for one service, they take a walk of the log records, those whose text can hold one
// parsed.
[[nodiscard]] std::expected<json::Object, StoreError> completion_values(const StoreReader& reader,
                                                                        std::string_view service);

}  // namespace qb::store
