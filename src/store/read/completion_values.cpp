#include "store/read/completion_values.hpp"

#include <algorithm>
#include <functional>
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
#include "store/read/detail/value_walks.hpp"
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

// A list as the plain statement's rows give it: each text made valid UTF-8, in the tuples' order.
json::Array list_of_texts(const detail::TextTuples& tuples, std::size_t column) {
  json::Array list;
  list.reserve(tuples.size());
  for (const detail::TextTuple& tuple : tuples) list.emplace_back(base::to_valid_utf8(tuple[column]));
  return list;
}

// {system: [value, ...]} from (system, value) pairs in ascending order, as lists_by_system fills it
// from the statement's rows in this same order.
json::Object lists_of_pairs(const detail::TextTuples& pairs) {
  std::vector<json::Object::Member> by_system;
  std::unordered_map<std::string, std::size_t> position;
  for (const detail::TextTuple& pair : pairs) {
    std::string name = base::to_valid_utf8(pair[0]);
    auto [at, added] = position.try_emplace(name, by_system.size());
    if (added) by_system.emplace_back(std::move(name), json::Array{});
    by_system[at->second].second.as_array()->emplace_back(base::to_valid_utf8(pair[1]));
  }
  return json::Object::from_unsorted(std::move(by_system));
}

// The distinct values of `column` of the seeks' tuples, as one-column tuples. Nothing when the seeks
// met a value that is not text.
std::expected<std::optional<detail::TextTuples>, StoreError> values_by_seeks(sqlite::Connection& connection,
                                                                            const detail::DistinctSeek& seek,
                                                                            std::size_t column) {
  auto tuples = detail::distinct_by_seeks(connection, seek);
  if (!tuples) return std::unexpected(std::move(tuples.error()));
  if (!*tuples) return std::nullopt;
  detail::TextTuples values;
  for (detail::TextTuple& tuple : **tuples) values.insert({std::move(tuple[column])});
  return values;
}

// Every (system, target) or (system, op) pair with a non-empty value, by seeks through
// calls_facets: every (system, family, target[, op]) once, the family dropped. Nothing when a value
// is not text.
std::expected<std::optional<detail::TextTuples>, StoreError> pairs_by_seeks(sqlite::Connection& connection,
                                                                           std::string_view column) {
  detail::DistinctSeek seek{.table = "calls", .columns = {"system", "family", "target"}};
  if (column == "op") seek.columns.push_back("op");
  auto tuples = detail::distinct_by_seeks(connection, seek);
  if (!tuples) return std::unexpected(std::move(tuples.error()));
  if (!*tuples) return std::nullopt;
  detail::TextTuples pairs;
  for (detail::TextTuple& tuple : **tuples) {
    if (!tuple.back().empty()) pairs.insert({std::move(tuple.front()), std::move(tuple.back())});
  }
  return pairs;
}

using QuickTexts = std::expected<std::optional<detail::TextTuples>, StoreError>;

// A list from the store's every value (`all`, found by seeks), or from a service's rows when there
// is one: that walk ends once it has found all of those.
QuickTexts narrowed(const QuickTexts& all, std::optional<std::string_view> service,
                    const std::function<QuickTexts(const detail::TextTuples*)>& of_service) {
  if (!all) return std::unexpected(all.error());
  if (!service) return *all;
  return of_service(*all ? &**all : nullptr);
}

std::expected<json::Object, StoreError> completion_values_by(const StoreReader& reader, std::string_view service,
                                                            bool plain_sql) {
  auto connection = open_reader(reader);
  if (!connection) return std::unexpected(std::move(connection.error()));
  const Filters filters = filters_for(service);
  const std::optional<std::string_view> only = service.empty() ? std::nullopt : std::optional(service);
  using detail::ServiceRows;

  // Each list by its quick read (detail/value_walks.hpp, detail/distinct_seeks.hpp), or by its
  // plain statement when the quick read gives nothing.
  struct TextList {
    std::string_view key;
    Filter filter;
    std::string_view sql;  // {} is the filter
    std::function<QuickTexts()> quick;
  };
  auto& db = *connection;
  const TextList lists[] = {
      // Texts past '' are every text but '' (the column holds texts, NULLs and, from another writer,
      // blobs, which end the seeks).
      {"route", Filter::kTrace, "SELECT DISTINCT route FROM traces WHERE route != '' AND {} ORDER BY 1",
       [&] {
         return narrowed(values_by_seeks(db, {.table = "traces", .columns = {"route"}, .above = ""}, 0), only,
                         [&](const detail::TextTuples* all) {
                           return detail::service_values(db, service, ServiceRows::kTraces, "traces.route",
                                                         "traces.route != ''", all);
                         });
       }},
      {"logger", Filter::kPerTrace, "SELECT DISTINCT logger FROM logs WHERE {} ORDER BY 1",
       [&] {
         return narrowed(values_by_seeks(db, {.table = "logs", .columns = {"logger"}}, 0), only,
                         [&](const detail::TextTuples* all) {
                           return detail::service_values(db, service, ServiceRows::kLogs, "logs.logger", "1", all);
                         });
       }},
      {"db", Filter::kPerTrace, "SELECT DISTINCT target FROM calls WHERE system = 'sql' AND {} ORDER BY 1",
       [&] {
         return narrowed(
             values_by_seeks(db,
                             {.table = "calls", .columns = {"family", "target"}, .fixed = "system", .fixed_value = "sql"},
                             1),
             only, [&](const detail::TextTuples* all) {
               return detail::service_values(db, service, ServiceRows::kSqlCalls, "calls.target", "1", all);
             });
       }},
      {"task", Filter::kTrace, "SELECT DISTINCT name FROM traces WHERE kind = 'task' AND {} ORDER BY 1",
       [&] { return detail::trace_names(db, "task", only); }},
      {"job", Filter::kTrace, "SELECT DISTINCT name FROM traces WHERE kind = 'command' AND {} ORDER BY 1",
       [&] { return detail::trace_names(db, "command", only); }},
      {"rpc", Filter::kTrace, "SELECT DISTINCT name FROM traces WHERE kind = 'rpc' AND {} ORDER BY 1",
       [&] { return detail::trace_names(db, "rpc", only); }},
      {"queue", Filter::kTrace,
       "SELECT DISTINCT qb_attr(attrs, 'task.queue') FROM traces WHERE kind = 'task' AND qb_attr(attrs, 'task.queue') "
       "IS NOT NULL AND {} ORDER BY 1",
       [&] { return detail::task_queues(db, only); }},
      // A log's attributes that are not JSON (an SDK may write the file) add no name, rather than
      // failing the whole answer: json_each refuses malformed JSON.
      {"extra", Filter::kPerTrace,
       plain_sql ? "SELECT DISTINCT json_each.key FROM (SELECT attrs FROM logs WHERE {} AND json_valid(attrs)) AS logs, "
                   "json_each(logs.attrs) WHERE json_each.key LIKE 'extra.%' ORDER BY 1"
                 // The same names: only attributes whose text holds "extra." (in any case, as LIKE
                 // compares) or an escape can have one.
                 : "SELECT DISTINCT json_each.key FROM (SELECT attrs FROM logs WHERE {} AND (attrs LIKE '%extra.%' OR "
                   "instr(attrs, '\\') > 0) AND json_valid(attrs)) AS logs, json_each(logs.attrs) WHERE json_each.key "
                   "LIKE 'extra.%' ORDER BY 1",
       [&]() -> QuickTexts {
         // The names the writer keeps, or a walk of the records; a service's walk ends once it
         // has found every name of the store.
         auto kept = detail::kept_extra_keys(db);
         if (!kept) return std::unexpected(std::move(kept.error()));
         if (!only && *kept) return std::move(*kept);
         return detail::extra_keys_by_scan(db, only, *kept ? &**kept : nullptr);
       }},
  };

  json::Object answer;
  for (const TextList& list : lists) {
    if (!plain_sql) {
      auto values = list.quick();
      if (!values) return std::unexpected(std::move(values.error()));
      if (*values) {
        answer.set(std::string(list.key), list_of_texts(**values, 0));
        continue;
      }
    }
    auto values = list_of(db, fmt::format(fmt::runtime(list.sql), filters.of(list.filter)), filters);
    if (!values) return std::unexpected(std::move(values.error()));
    answer.set(std::string(list.key), std::move(*values));
  }
  for (std::string_view key : {std::string_view("targets"), std::string_view("ops")}) {
    const std::string column = key == "targets" ? "target" : "op";
    if (!plain_sql) {
      auto pairs = narrowed(pairs_by_seeks(db, column), only, [&](const detail::TextTuples* all) {
        return detail::service_values(db, service, ServiceRows::kCalls, fmt::format("calls.system, calls.{}", column),
                                      fmt::format("calls.{} != ''", column), all);
      });
      if (!pairs) return std::unexpected(std::move(pairs.error()));
      if (*pairs) {
        answer.set(std::string(key), lists_of_pairs(**pairs));
        continue;
      }
    }
    auto lists_found = lists_by_system(db, column, filters);
    if (!lists_found) return std::unexpected(std::move(lists_found.error()));
    answer.set(std::string(key), std::move(*lists_found));
  }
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
