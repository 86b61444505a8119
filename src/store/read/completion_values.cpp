#include "store/read/completion_values.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "json/writer.hpp"
#include "store/read/detail/distinct_seeks.hpp"
#include "store/read/detail/plain_sql_reads.hpp"
#include "store/read/query_rows.hpp"

namespace qb::store {
namespace {

enum class Filter : std::uint8_t {
  kTrace,     // the statement reads traces
  kPerTrace,  // the statement reads rows that belong to a trace (logs, calls)
};

struct Filters {
  std::string trace = "1";
  std::string per_trace = "1";
  std::vector<SqlValue> params;  // the service, when there is one

  [[nodiscard]] const std::string& of(Filter filter) const { return filter == Filter::kTrace ? trace : per_trace; }
};

Filters filters_for(std::string_view service) {
  Filters filters;
  if (!service.empty()) {
    filters.trace = "service = ?1";
    filters.per_trace = "trace_id IN (SELECT id FROM traces WHERE service = ?1)";
    filters.params.emplace_back(std::string(service));
  }
  return filters;
}

// The first column of every row: a text unchanged, any other value as its JSON text.
std::expected<json::Array, StoreError> list_of(sqlite::Connection& connection, const std::string& sql,
                                               const Filters& filters) {
  auto rows = query_rows(connection, sql, filters.params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  json::Array values;
  values.reserve(rows->size());
  for (RowObject& row : *rows) {
    if (row.empty()) continue;  // every statement here selects one column
    json::Value& value = row.begin()->second;
    if (std::string* text = value.as_string()) {
      values.emplace_back(std::move(*text));
    } else {
      values.emplace_back(json::to_compact(value));
    }
  }
  return values;
}

// {system: [value, ...]} from (system, value) rows, each system's list in row order.
std::expected<json::Object, StoreError> lists_by_system(sqlite::Connection& connection, std::string_view column,
                                                        const Filters& filters) {
  constexpr std::string_view kStep = "read completion values by system";
  auto statement =
      prepare_bound(connection,
                    fmt::format("SELECT DISTINCT system, {0} FROM calls WHERE {0} != '' AND {1} ORDER BY 1, 2", column,
                                filters.per_trace),
                    filters.params, kStep);
  if (!statement) return std::unexpected(std::move(statement.error()));
  // Systems come from the SDKs' attributes, so there may be many: each list is found through an
  // index and the object is made once, in time linear in the rows.
  std::vector<json::Object::Member> by_system;
  std::unordered_map<std::string, std::size_t> position;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return json::Object::from_unsorted(std::move(by_system));
    if (statement->column_type(0) != SQLITE_TEXT || statement->column_type(1) != SQLITE_TEXT) {
      return std::unexpected(StoreError::sqlite(SQLITE_MISMATCH, kStep, "a system or value that is not text"));
    }
    std::string system = base::to_valid_utf8(statement->column_text(0));
    auto [at, added] = position.try_emplace(system, by_system.size());
    if (added) by_system.emplace_back(std::move(system), json::Array{});
    by_system[at->second].second.as_array()->emplace_back(base::to_valid_utf8(statement->column_text(1)));
  }
}

// A list read by seeks on an index (see distinct_seeks.hpp): the distinct values of `column` of
// the chosen tuples, in ascending order. Nothing when the seeks met a value that is not text.
std::expected<std::optional<json::Array>, StoreError> list_by_seeks(sqlite::Connection& connection,
                                                                   const detail::DistinctSeek& seek,
                                                                   std::size_t column) {
  auto tuples = detail::distinct_by_seeks(connection, seek);
  if (!tuples) return std::unexpected(std::move(tuples.error()));
  if (!*tuples) return std::optional<json::Array>();
  std::vector<std::string> values;
  values.reserve((*tuples)->size());
  for (detail::TextTuple& tuple : **tuples) values.push_back(std::move(tuple[column]));
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  json::Array list;
  list.reserve(values.size());
  for (std::string& value : values) list.emplace_back(base::to_valid_utf8(value));
  return std::optional<json::Array>(std::move(list));
}

// lists_by_system by seeks through calls_facets: every (system, family, target[, op]) once, the
// family dropped. Nothing when a value is not text.
std::expected<std::optional<json::Object>, StoreError> lists_by_system_seeks(sqlite::Connection& connection,
                                                                            std::string_view column) {
  detail::DistinctSeek seek{.table = "calls", .columns = {"system", "family", "target"}};
  if (column == "op") seek.columns.push_back("op");
  auto tuples = detail::distinct_by_seeks(connection, seek);
  if (!tuples) return std::unexpected(std::move(tuples.error()));
  if (!*tuples) return std::optional<json::Object>();
  std::vector<std::pair<std::string, std::string>> pairs;
  for (detail::TextTuple& tuple : **tuples) {
    if (!tuple.back().empty()) pairs.emplace_back(std::move(tuple.front()), std::move(tuple.back()));
  }
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  // As lists_by_system fills them from the statement's rows in this same order.
  std::vector<json::Object::Member> by_system;
  std::unordered_map<std::string, std::size_t> position;
  for (auto& [system, value] : pairs) {
    std::string name = base::to_valid_utf8(system);
    auto [at, added] = position.try_emplace(name, by_system.size());
    if (added) by_system.emplace_back(std::move(name), json::Array{});
    by_system[at->second].second.as_array()->emplace_back(base::to_valid_utf8(value));
  }
  return std::optional<json::Object>(json::Object::from_unsorted(std::move(by_system)));
}

std::expected<json::Object, StoreError> completion_values_by(const StoreReader& reader, std::string_view service,
                                                            bool plain_sql) {
  auto connection = open_reader(reader);
  if (!connection) return std::unexpected(std::move(connection.error()));
  const Filters filters = filters_for(service);

  struct ListStatement {
    std::string_view key;
    Filter filter;
    std::string_view sql;  // {} is the filter
    // Without a service, the same list read a value at a time through an index: its seeks and
    // which column of their tuples the list takes.
    std::optional<detail::DistinctSeek> seek = std::nullopt;
    std::size_t column = 0;
    std::string_view quick_sql = {};  // when set, the same list by a quicker statement
  };
  constexpr std::string_view kQueue = "qb_attr(attrs, 'task.queue')";
  const std::string queue_sql = fmt::format(
      "SELECT DISTINCT {0} FROM traces WHERE kind = 'task' AND {0} IS NOT NULL AND {{}} ORDER BY 1", kQueue);
  // In the order they run; targets and ops run between db and task.
  const ListStatement before_systems[] = {
      // Texts past '' are every text but '' (the column holds texts, NULLs and, from another writer,
      // blobs, which end the seeks).
      {"route", Filter::kTrace, "SELECT DISTINCT route FROM traces WHERE route != '' AND {} ORDER BY 1",
       detail::DistinctSeek{.table = "traces", .columns = {"route"}, .above = ""}},
      {"logger", Filter::kPerTrace, "SELECT DISTINCT logger FROM logs WHERE {} ORDER BY 1",
       detail::DistinctSeek{.table = "logs", .columns = {"logger"}}},
      {"db", Filter::kPerTrace, "SELECT DISTINCT target FROM calls WHERE system = 'sql' AND {} ORDER BY 1",
       detail::DistinctSeek{.table = "calls", .columns = {"family", "target"}, .fixed = "system", .fixed_value = "sql"},
       1},
  };
  const ListStatement after_systems[] = {
      {"task", Filter::kTrace, "SELECT DISTINCT name FROM traces WHERE kind = 'task' AND {} ORDER BY 1"},
      {"job", Filter::kTrace, "SELECT DISTINCT name FROM traces WHERE kind = 'command' AND {} ORDER BY 1"},
      {"rpc", Filter::kTrace, "SELECT DISTINCT name FROM traces WHERE kind = 'rpc' AND {} ORDER BY 1"},
      {"queue", Filter::kTrace, queue_sql},
      // A log's attributes that are not JSON (an SDK may write the file) add no name, rather than
      // failing the whole answer: json_each refuses malformed JSON.
      {"extra", Filter::kPerTrace,
       "SELECT DISTINCT json_each.key FROM (SELECT attrs FROM logs WHERE {} AND json_valid(attrs)) AS logs, "
       "json_each(logs.attrs) WHERE json_each.key LIKE 'extra.%' ORDER BY 1",
       std::nullopt, 0,
       // Only attributes whose text holds "extra." (in any case, as LIKE compares) or an escape can
       // have such a key; testing for those is a scan, where parsing is a parse per log.
       "SELECT DISTINCT json_each.key FROM (SELECT attrs FROM logs WHERE {} AND (attrs LIKE '%extra.%' OR "
       "instr(attrs, '\\') > 0) AND json_valid(attrs)) AS logs, json_each(logs.attrs) WHERE json_each.key LIKE "
       "'extra.%' ORDER BY 1"},
  };

  json::Object answer;
  auto run_lists = [&](std::span<const ListStatement> statements) -> std::expected<void, StoreError> {
    for (const ListStatement& s : statements) {
      if (s.seek && service.empty() && !plain_sql) {
        auto values = list_by_seeks(*connection, *s.seek, s.column);
        if (!values) return std::unexpected(std::move(values.error()));
        if (*values) {
          answer.set(std::string(s.key), std::move(**values));
          continue;
        }
      }
      const std::string_view sql = s.quick_sql.empty() || plain_sql ? s.sql : s.quick_sql;
      auto values = list_of(*connection, fmt::format(fmt::runtime(sql), filters.of(s.filter)), filters);
      if (!values) return std::unexpected(std::move(values.error()));
      answer.set(std::string(s.key), std::move(*values));
    }
    return {};
  };
  if (auto done = run_lists(before_systems); !done) return std::unexpected(std::move(done.error()));
  for (std::string_view key : {std::string_view("targets"), std::string_view("ops")}) {
    const std::string_view column = key == "targets" ? "target" : "op";
    if (service.empty() && !plain_sql) {
      auto lists = lists_by_system_seeks(*connection, column);
      if (!lists) return std::unexpected(std::move(lists.error()));
      if (*lists) {
        answer.set(std::string(key), std::move(**lists));
        continue;
      }
    }
    auto lists = lists_by_system(*connection, column, filters);
    if (!lists) return std::unexpected(std::move(lists.error()));
    answer.set(std::string(key), std::move(*lists));
  }
  if (auto done = run_lists(after_systems); !done) return std::unexpected(std::move(done.error()));
  return answer;
}

}  // namespace

std::expected<json::Object, StoreError> completion_values(const StoreReader& reader, std::string_view service) {
  return completion_values_by(reader, service, false);
}

std::expected<json::Object, StoreError> detail::completion_values_by_sql(const StoreReader& reader,
                                                                        std::string_view service) {
  return completion_values_by(reader, service, true);
}

}  // namespace qb::store
