#include "store/groups/group_row_builders.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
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

// A copy of the member, null when the row lacks it.
json::Value member_or_null(const RowObject& row, std::string_view key) {
  const json::Value* value = row.find(key);
  return value != nullptr ? *value : json::Value();
}

json::Value percentile_or_null(std::span<const std::int64_t> values, double q) {
  if (values.empty()) return json::Value();
  return json::Value(percentile(values, q));
}

json::Array sorted_texts(std::set<std::string> texts) {
  return json::Array(std::make_move_iterator(texts.begin()), std::make_move_iterator(texts.end()));
}

// The keys every page shares; `count_key` names the number of rows ("runs" or "calls"). Each row is
// visited once and handed to `per_row` while it is at hand, so that a page's own counts cost no
// second pass over rows that may number in the hundreds of thousands.
template <class PerRow>
GroupRow common_row(const PageGroup& group, std::string_view count_key, PerRow&& per_row) {
  std::vector<std::int64_t> durations;
  durations.reserve(group.rows.size());
  // Durations arrive as unsigned 64-bit values stored in signed columns: their sum wraps rather
  // than overflows.
  std::uint64_t total = 0;
  double queries = 0.0;  // added in row order, as doubles
  std::int64_t latest = group.rows.empty() ? 0 : integer_member(*group.rows.front(), "start");
  std::int64_t with_issues = 0;
  for (const RowObject* row : group.rows) {
    const std::int64_t duration = integer_member(*row, "duration");
    durations.push_back(duration);
    total += static_cast<std::uint64_t>(duration);
    queries += static_cast<double>(integer_member(*row, "queries"));
    latest = std::max(latest, integer_member(*row, "start"));
    if (integer_member(*row, "issues") != 0) ++with_issues;
    per_row(*row);
  }
  std::sort(durations.begin(), durations.end());

  GroupRow out;
  out.set("avg_queries", round_1(queries / static_cast<double>(std::max<std::size_t>(group.rows.size(), 1))));
  out.set(std::string(count_key), static_cast<std::int64_t>(group.rows.size()));
  out.set("last_seen", latest);
  out.set("p50", percentile_or_null(durations, 0.5));
  out.set("p95", percentile_or_null(durations, 0.95));
  out.set("total", static_cast<std::int64_t>(total));
  out.set("with_issues", with_issues);
  return out;
}

// Rows whose status is exactly "error": how the pages without an HTTP status count failures.
class StatusErrors {
 public:
  void operator()(const RowObject& row) {
    if (text_is(row, "status", "error")) ++count_;
  }
  [[nodiscard]] std::int64_t count() const { return count_; }

 private:
  std::int64_t count_ = 0;
};

}  // namespace

GroupRow task_group_row(const PageGroup& group) {
  std::int64_t failures = 0;
  std::int64_t retries = 0;
  std::vector<std::int64_t> waits;  // only integer waits: a null, a text or a float says nothing
  std::set<std::string> queues;
  GroupRow row = common_row(group, "runs", [&](const RowObject& r) {
    if (const std::string* state = text_member(r, "state")) {
      if (*state == "FAILURE") ++failures;
      if (*state == "RETRY") ++retries;
    }
    if (const json::Value* wait = r.find("wait")) {
      if (std::optional<std::int64_t> value = wait->as_int64()) waits.push_back(*value);
    }
    if (const json::Value* queue = r.find("queue"); analysis::truthy(queue)) queues.insert(value_text(queue));
  });
  std::sort(waits.begin(), waits.end());
  const json::Value* system = group.rows.front()->find("system");
  row.set("failures", failures);
  row.set("queues", sorted_texts(std::move(queues)));
  row.set("retries", retries);
  row.set("system", analysis::truthy(system) ? value_text(system) : std::string("celery"));
  row.set("task", group.key);
  row.set("wait_p50", percentile_or_null(waits, 0.5));
  row.set("wait_p95", percentile_or_null(waits, 0.95));
  return row;
}

GroupRow graphql_group_row(const PageGroup& group) {
  StatusErrors errors;
  GroupRow row = common_row(group, "calls", errors);
  row.set("errors", errors.count());
  row.set("name", member_or_null(*group.rows.front(), "name"));
  row.set("operation", group.key);
  row.set("type", member_or_null(*group.rows.front(), "type"));
  return row;
}

GroupRow endpoint_group_row(const PageGroup& group) {
  std::int64_t errors = 0;
  std::set<std::string_view> operations;  // distinct texts; a null operation is none
  GroupRow row = common_row(group, "calls", [&](const RowObject& r) {
    if (row_is_error(r)) ++errors;
    if (const std::string* operation = text_member(r, "operation")) operations.insert(*operation);
  });
  const KeyParts parts = split_key(group.key);
  row.set("errors", errors);
  row.set("graphql_operations", static_cast<std::int64_t>(operations.size()));
  row.set("method", parts.first);
  row.set("route", parts.second);
  return row;
}

GroupRow websocket_group_row(const PageGroup& group) {
  std::int64_t connections = 0;
  std::int64_t received = 0;
  std::int64_t disconnects = 0;
  std::int64_t delivered = 0;
  StatusErrors errors;
  std::set<std::string> paths;
  std::string event;
  GroupRow row = common_row(group, "calls", [&](const RowObject& r) {
    errors(r);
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
    if (const json::Value* path = r.find("ws_path"); analysis::truthy(path)) paths.insert(value_text(path));
  });
  row.set("connections", connections);
  row.set("consumer", group.key);
  row.set("delivered", delivered);
  row.set("disconnects", disconnects);
  row.set("errors", errors.count());
  row.set("paths", sorted_texts(std::move(paths)));
  row.set("received", received);
  return row;
}

GroupRow job_group_row(const PageGroup& group) {
  StatusErrors errors;
  GroupRow row = common_row(group, "runs", errors);
  row.set("failures", errors.count());
  row.set("job", group.key);
  row.set("source", member_or_null(*group.rows.front(), "source"));
  return row;
}

GroupRow rpc_group_row(const PageGroup& group) {
  StatusErrors errors;
  GroupRow row = common_row(group, "calls", errors);
  row.set("failures", errors.count());
  row.set("rpc", group.key);
  row.set("system", member_or_null(*group.rows.front(), "system"));
  return row;
}

}  // namespace qb::store
