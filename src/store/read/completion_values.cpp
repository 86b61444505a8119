#include "store/read/completion_values.hpp"

#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "json/writer.hpp"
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

}  // namespace

std::expected<json::Object, StoreError> completion_values(const StoreReader& reader, std::string_view service) {
  auto connection = open_reader(reader);
  if (!connection) return std::unexpected(std::move(connection.error()));
  const Filters filters = filters_for(service);

  struct ListStatement {
    std::string_view key;
    Filter filter;
    std::string_view sql;  // {} is the filter
  };
  constexpr std::string_view kQueue = "json_extract(attrs, '$.\"task.queue\"')";
  const std::string queue_sql = fmt::format(
      "SELECT DISTINCT {0} FROM traces WHERE kind = 'task' AND {0} IS NOT NULL AND {{}} ORDER BY 1", kQueue);
  // In the order they run; targets and ops run between db and task.
  const ListStatement before_systems[] = {
      {"route", Filter::kTrace, "SELECT DISTINCT route FROM traces WHERE route != '' AND {} ORDER BY 1"},
      {"logger", Filter::kPerTrace, "SELECT DISTINCT logger FROM logs WHERE {} ORDER BY 1"},
      {"db", Filter::kPerTrace, "SELECT DISTINCT target FROM calls WHERE system = 'sql' AND {} ORDER BY 1"},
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
       "json_each(logs.attrs) WHERE json_each.key LIKE 'extra.%' ORDER BY 1"},
  };

  json::Object answer;
  auto run_lists = [&](std::span<const ListStatement> statements) -> std::expected<void, StoreError> {
    for (const ListStatement& s : statements) {
      auto values = list_of(*connection, fmt::format(fmt::runtime(s.sql), filters.of(s.filter)), filters);
      if (!values) return std::unexpected(std::move(values.error()));
      answer.set(std::string(s.key), std::move(*values));
    }
    return {};
  };
  if (auto done = run_lists(before_systems); !done) return std::unexpected(std::move(done.error()));
  for (std::string_view key : {std::string_view("targets"), std::string_view("ops")}) {
    auto lists = lists_by_system(*connection, key == "targets" ? "target" : "op", filters);
    if (!lists) return std::unexpected(std::move(lists.error()));
    answer.set(std::string(key), std::move(*lists));
  }
  if (auto done = run_lists(after_systems); !done) return std::unexpected(std::move(done.error()));
  return answer;
}

}  // namespace qb::store
