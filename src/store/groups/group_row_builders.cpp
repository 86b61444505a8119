#include "store/groups/group_row_builders.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "analysis/attrs.hpp"
#include "store/groups/group_keys.hpp"
#include "store/read/trace_stats.hpp"

namespace qb::store {
namespace {

const std::string* text_member(const RowObject& row, std::string_view key) {
  const json::Value* value = row.find(key);
  return value != nullptr ? value->as_string() : nullptr;
}

bool text_is(const RowObject& row, std::string_view key, std::string_view want) {
  const std::string* text = text_member(row, key);
  return text != nullptr && *text == want;
}

template <class Pred>
std::int64_t count_rows(std::span<const RowObject> rows, Pred pred) {
  return static_cast<std::int64_t>(std::count_if(rows.begin(), rows.end(), pred));
}

// A copy of the member, null when the row lacks it.
json::Value member_or_null(const RowObject& row, std::string_view key) {
  const json::Value* value = row.find(key);
  return value != nullptr ? *value : json::Value();
}

std::int64_t status_errors(std::span<const RowObject> rows) {
  return count_rows(rows, [](const RowObject& row) { return text_is(row, "status", "error"); });
}

std::int64_t latest_start(std::span<const RowObject> rows) {
  if (rows.empty()) return 0;
  std::int64_t latest = integer_member(rows.front(), "start");
  for (const RowObject& row : rows) latest = std::max(latest, integer_member(row, "start"));
  return latest;
}

// The waits that are integers; a null, a text or a floating-point wait says nothing about the queue.
std::vector<std::int64_t> collect_waits(std::span<const RowObject> rows) {
  std::vector<std::int64_t> waits;
  for (const RowObject& row : rows) {
    const json::Value* wait = row.find("wait");
    if (wait == nullptr) continue;
    if (std::optional<std::int64_t> value = wait->as_int64()) waits.push_back(*value);
  }
  return waits;
}

// The value_text of `key` of every row where it is truthy, each distinct text once, in byte order.
json::Array distinct_truthy_texts(std::span<const RowObject> rows, std::string_view key) {
  std::set<std::string> texts;
  for (const RowObject& row : rows) {
    const json::Value* value = row.find(key);
    if (analysis::truthy(value)) texts.insert(value_text(value));
  }
  return json::Array(std::make_move_iterator(texts.begin()), std::make_move_iterator(texts.end()));
}

// How many distinct GraphQL operation texts the rows carry; a non-text operation is none.
std::int64_t distinct_operations(std::span<const RowObject> rows) {
  std::set<std::string_view> operations;
  for (const RowObject& row : rows) {
    if (const std::string* operation = text_member(row, "operation")) operations.insert(*operation);
  }
  return static_cast<std::int64_t>(operations.size());
}

json::Value percentile_or_null(std::span<const std::int64_t> sorted, double q) {
  return sorted.empty() ? json::Value() : json::Value(percentile(sorted, q));
}

// The keys every page shares; `count_key` names the number of rows ("runs" or "calls").
GroupRow common_row(const PageGroup& group, std::string_view count_key) {
  const std::span<const RowObject> rows = group.rows;
  std::vector<std::int64_t> durations = collect_durations(rows);
  std::sort(durations.begin(), durations.end());
  // Durations arrive as unsigned 64-bit values stored in signed columns: their sum wraps rather
  // than overflows.
  std::uint64_t total = 0;
  for (std::int64_t d : durations) total += static_cast<std::uint64_t>(d);

  GroupRow row;
  row.set("avg_queries", average_queries(rows, rows.size()));
  row.set(std::string(count_key), static_cast<std::int64_t>(rows.size()));
  row.set("last_seen", latest_start(rows));
  row.set("p50", percentile_or_null(durations, 0.5));
  row.set("p95", percentile_or_null(durations, 0.95));
  row.set("total", static_cast<std::int64_t>(total));
  row.set("with_issues", count_rows(rows, [](const RowObject& r) { return integer_member(r, "issues") != 0; }));
  return row;
}

}  // namespace

double average_queries(std::span<const RowObject> rows, std::size_t n) {
  double sum = 0.0;
  for (const RowObject& row : rows) sum += static_cast<double>(integer_member(row, "queries"));
  return round_1(sum / static_cast<double>(n));
}

GroupRow task_group_row(const PageGroup& group) {
  const std::span<const RowObject> rows = group.rows;
  GroupRow row = common_row(group, "runs");
  std::vector<std::int64_t> waits = collect_waits(rows);
  std::sort(waits.begin(), waits.end());
  const json::Value* system = rows.front().find("system");
  row.set("failures", count_rows(rows, [](const RowObject& r) { return text_is(r, "state", "FAILURE"); }));
  row.set("queues", distinct_truthy_texts(rows, "queue"));
  row.set("retries", count_rows(rows, [](const RowObject& r) { return text_is(r, "state", "RETRY"); }));
  row.set("system", analysis::truthy(system) ? value_text(system) : std::string("celery"));
  row.set("task", group.key);
  row.set("wait_p50", percentile_or_null(waits, 0.5));
  row.set("wait_p95", percentile_or_null(waits, 0.95));
  return row;
}

GroupRow graphql_group_row(const PageGroup& group) {
  GroupRow row = common_row(group, "calls");
  row.set("errors", status_errors(group.rows));
  row.set("name", member_or_null(group.rows.front(), "name"));
  row.set("operation", group.key);
  row.set("type", member_or_null(group.rows.front(), "type"));
  return row;
}

GroupRow endpoint_group_row(const PageGroup& group) {
  const std::span<const RowObject> rows = group.rows;
  GroupRow row = common_row(group, "calls");
  const KeyParts parts = split_key(group.key);
  row.set("errors", count_rows(rows, [](const RowObject& r) { return row_is_error(r); }));
  row.set("graphql_operations", distinct_operations(rows));
  row.set("method", parts.first);
  row.set("route", parts.second);
  return row;
}

GroupRow websocket_group_row(const PageGroup& group) {
  const std::span<const RowObject> rows = group.rows;
  GroupRow row = common_row(group, "calls");
  std::int64_t connections = 0;
  std::int64_t received = 0;
  std::int64_t disconnects = 0;
  std::int64_t delivered = 0;
  std::string event;
  for (const RowObject& r : rows) {
    event.clear();
    append_value_text(event, r.find("event"));
    if (event == "connect") {
      ++connections;
    } else if (event == "receive") {
      ++received;
    } else if (event == "disconnect") {
      ++disconnects;
    } else {
      ++delivered;  // what the consumer sent: every other event, a missing one ("None") included
    }
  }
  row.set("connections", connections);
  row.set("consumer", group.key);
  row.set("delivered", delivered);
  row.set("disconnects", disconnects);
  row.set("errors", status_errors(rows));
  row.set("paths", distinct_truthy_texts(rows, "ws_path"));
  row.set("received", received);
  return row;
}

GroupRow job_group_row(const PageGroup& group) {
  GroupRow row = common_row(group, "runs");
  row.set("failures", status_errors(group.rows));
  row.set("job", group.key);
  row.set("source", member_or_null(group.rows.front(), "source"));
  return row;
}

GroupRow rpc_group_row(const PageGroup& group) {
  GroupRow row = common_row(group, "calls");
  row.set("failures", status_errors(group.rows));
  row.set("rpc", group.key);
  row.set("system", member_or_null(group.rows.front(), "system"));
  return row;
}

}  // namespace qb::store
