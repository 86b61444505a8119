#pragma once
// The search box's lists (completion_values.hpp) that no index holds by value, read in key ranges
// (key_ranges.hpp), each range a statement of its own that sees the store as of its own start,
// where the plain statements read every trace of a kind, every trace of a service with its logs and
// calls, or every log in one statement each. Each list is the distinct texts (or pairs of texts)
// of its plain statement, in ascending byte order; nothing (the caller runs that statement) when a
// value is not text, as only another writer of the file stores, or when the store lacks an index
// the walk names.

#include <cstddef>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/read/detail/distinct_seeks.hpp"
#include "store/sqlite/connection.hpp"
#include "store/store_error.hpp"

namespace qb::store::detail {

using TextTuples = std::set<TextTuple>;

// Which rows of a service's traces a list takes its values from.
enum class ServiceRows {
  kTraces,     // the traces themselves: route
  kLogs,       // their logs: logger
  kSqlCalls,   // their calls of system 'sql': target
  kCalls,      // all their calls: (system, target), (system, op)
};

// `columns` of the rows of a service's traces (each a column of `traces`, `logs` or `calls`, or an
// expression of them), with `filter` (on the same tables, no parameters) holding. The walk ends
// early once it has found every tuple of `all` (the whole store's, when known).
[[nodiscard]] std::expected<std::optional<TextTuples>, StoreError> service_values(
    sqlite::Connection& connection, std::string_view service, ServiceRows rows, std::string_view columns,
    std::string_view filter, const TextTuples* all);

// The names of the traces of `kind` (of a service's only, when one is given).
[[nodiscard]] std::expected<std::optional<TextTuples>, StoreError> trace_names(sqlite::Connection& connection,
                                                                               std::string_view kind,
                                                                               std::optional<std::string_view> service);

// The non-NULL values of the task traces' attribute "task.queue" (of a service's only, when given).
[[nodiscard]] std::expected<std::optional<TextTuples>, StoreError> task_queues(sqlite::Connection& connection,
                                                                               std::optional<std::string_view> service);

// The names beginning "extra." (in any case, as LIKE compares) of the log records' attributes (of a
// service's only, when given), by a walk of every log record whose text can hold one: attributes
// that are not JSON add none. The walk ends early once it has found every name of `all` (the whole
// store's, when known). Always texts.
[[nodiscard]] std::expected<std::optional<TextTuples>, StoreError> extra_keys_by_scan(
    sqlite::Connection& connection, std::optional<std::string_view> service, const TextTuples* all);

// The same names of the whole store as the writer keeps them in log_extra_keys
// (write/log_extra_keys.hpp), in one short statement; nothing while it does not keep them (the table
// lacks its row '', or the store lacks the table).
[[nodiscard]] std::expected<std::optional<TextTuples>, StoreError> kept_extra_keys(sqlite::Connection& connection);

}  // namespace qb::store::detail
