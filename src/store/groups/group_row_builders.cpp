#include "store/groups/group_row_builders.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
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

json::Value percentile_or_null(std::span<const std::int64_t> sorted, double q) {
  if (sorted.empty()) return json::Value();
  return json::Value(percentile(sorted, q));
}

json::Array sorted_texts(std::set<std::string> texts) {
  return json::Array(std::make_move_iterator(texts.begin()), std::make_move_iterator(texts.end()));
}

// The sum of a group's queries, for their mean. The mean is that of the rows in the stored order,
// summed as doubles, and a sum of doubles depends on its order only once a partial sum passes
// 2^53: below that every partial sum is an integer a double holds exactly, in any order, and the
// integer sum is the same double. Above (only values another writer of the file may leave), the
// values are taken again with their places and summed in the stored order.
class QueriesSum {
 public:
  void add(std::int64_t value) {
    exact_ += static_cast<std::uint64_t>(value);  // wraps; read only while the magnitude is small
    const std::uint64_t size = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    magnitude_ = size > kExact || magnitude_ + size > kExact ? kExact + 1 : magnitude_ + size;
  }
  [[nodiscard]] bool needs_places() const { return magnitude_ > kExact; }
  void add_placed(std::int64_t place, std::int64_t value) { placed_.emplace_back(place, value); }

  [[nodiscard]] double sum() {
    if (!needs_places()) return static_cast<double>(static_cast<std::int64_t>(exact_));
    std::sort(placed_.begin(), placed_.end());
    double sum = 0.0;
    for (const auto& [place, value] : placed_) sum += static_cast<double>(value);
    return sum;
  }

 private:
  static constexpr std::uint64_t kExact = std::uint64_t{1} << 53;
  std::uint64_t exact_ = 0;
  std::uint64_t magnitude_ = 0;  // the sum of the values' sizes, kExact + 1 once past kExact
  std::vector<std::pair<std::int64_t, std::int64_t>> placed_;  // (place, value), only when needed
};

// The keys every page shares. A page adds its own counts in add_own (called for every row, after
// first_row for the row stored first so far) and its own keys in finish_own; what it keeps must
// not depend on the order in which the rows come.
class CommonRow : public GroupAccumulator {
 public:
  // count_key: the page's key for the number of rows ("runs", "calls"); empty when its table has none.
  explicit CommonRow(std::string_view count_key) : count_key_(count_key) {}

  void add(const RowObject& row, std::int64_t place) final {
    const std::int64_t duration = integer_member(row, "duration");
    const std::int64_t start = integer_member(row, "start");
    latest_ = durations_.empty() ? start : std::max(latest_, start);
    if (durations_.empty() || place < first_place_) {
      first_place_ = place;
      first_row(row);
    }
    durations_.push_back(duration);
    // Durations arrive as unsigned 64-bit values stored in signed columns: their sum wraps rather
    // than overflows.
    total_ += static_cast<std::uint64_t>(duration);
    queries_.add(integer_member(row, "queries"));
    if (integer_member(row, "issues") != 0) ++with_issues_;
    add_own(row);
  }

  [[nodiscard]] bool needs_rows_again() const final { return queries_.needs_places(); }
  void add_again(const RowObject& row, std::int64_t place) final {
    queries_.add_placed(place, integer_member(row, "queries"));
  }

  GroupRow finish(std::string_view key) final {
    std::sort(durations_.begin(), durations_.end());
    const std::size_t n = std::max<std::size_t>(durations_.size(), 1);
    GroupRow out;
    out.set("avg_queries", round_1(queries_.sum() / static_cast<double>(n)));
    if (!count_key_.empty()) out.set(std::string(count_key_), static_cast<std::int64_t>(durations_.size()));
    out.set("last_seen", latest_);
    out.set("p50", percentile_or_null(durations_, 0.5));
    out.set("p95", percentile_or_null(durations_, 0.95));
    out.set("total", static_cast<std::int64_t>(total_));
    out.set("with_issues", with_issues_);
    finish_own(out, key);
    return out;
  }

 protected:
  virtual void first_row(const RowObject& /*row*/) {}
  virtual void add_own(const RowObject& row) = 0;
  virtual void finish_own(GroupRow& out, std::string_view key) = 0;

  // Rows whose status is exactly "error": how the pages without an HTTP status count failures.
  static bool status_error(const RowObject& row) { return text_is(row, "status", "error"); }

 private:
  std::string_view count_key_;
  std::int64_t first_place_ = 0;
  std::vector<std::int64_t> durations_;
  std::uint64_t total_ = 0;
  QueriesSum queries_;
  std::int64_t latest_ = 0;
  std::int64_t with_issues_ = 0;
};

class TaskRow final : public CommonRow {
 public:
  TaskRow() : CommonRow("runs") {}

 private:
  void first_row(const RowObject& row) override {
    const json::Value* system = row.find("system");
    system_ = analysis::truthy(system) ? value_text(system) : std::string("celery");
  }
  void add_own(const RowObject& row) override {
    if (const std::string* state = text_member(row, "state")) {
      if (*state == "FAILURE") ++failures_;
      if (*state == "RETRY") ++retries_;
    }
    // Only integer waits: a null, a text or a float says nothing of the queue.
    if (const json::Value* wait = row.find("wait")) {
      if (std::optional<std::int64_t> value = wait->as_int64()) waits_.push_back(*value);
    }
    if (const json::Value* queue = row.find("queue"); analysis::truthy(queue)) queues_.insert(value_text(queue));
  }
  void finish_own(GroupRow& out, std::string_view key) override {
    std::sort(waits_.begin(), waits_.end());
    out.set("failures", failures_);
    out.set("queues", sorted_texts(std::move(queues_)));
    out.set("retries", retries_);
    out.set("system", std::move(system_));
    out.set("task", key);
    out.set("wait_p50", percentile_or_null(waits_, 0.5));
    out.set("wait_p95", percentile_or_null(waits_, 0.95));
  }

  std::string system_;
  std::int64_t failures_ = 0;
  std::int64_t retries_ = 0;
  std::vector<std::int64_t> waits_;
  std::set<std::string> queues_;
};

class GraphqlRow final : public CommonRow {
 public:
  GraphqlRow() : CommonRow("calls") {}

 private:
  void first_row(const RowObject& row) override {
    name_ = member_or_null(row, "name");
    type_ = member_or_null(row, "type");
  }
  void add_own(const RowObject& row) override { errors_ += status_error(row) ? 1 : 0; }
  void finish_own(GroupRow& out, std::string_view key) override {
    out.set("errors", errors_);
    out.set("name", std::move(name_));
    out.set("operation", key);
    out.set("type", std::move(type_));
  }

  json::Value name_;
  json::Value type_;
  std::int64_t errors_ = 0;
};

class EndpointRow final : public CommonRow {
 public:
  EndpointRow() : CommonRow("calls") {}

 private:
  void add_own(const RowObject& row) override {
    if (row_is_error(row)) ++errors_;
    if (const std::string* operation = text_member(row, "operation")) operations_.insert(*operation);
  }
  void finish_own(GroupRow& out, std::string_view key) override {
    const KeyParts parts = split_key(key);
    out.set("errors", errors_);
    out.set("graphql_operations", static_cast<std::int64_t>(operations_.size()));
    out.set("method", parts.first);
    out.set("route", parts.second);
  }

  std::int64_t errors_ = 0;
  std::set<std::string> operations_;  // distinct texts; a null operation is none
};

class WebsocketRow final : public CommonRow {
 public:
  // The websockets table counts its events by kind (connections, received, delivered) and has no
  // overall count key.
  WebsocketRow() : CommonRow({}) {}

 private:
  void add_own(const RowObject& row) override {
    errors_ += status_error(row) ? 1 : 0;
    event_.clear();
    append_value_text(event_, row.find("event"));
    if (event_ == "connect") {
      ++connections_;
    } else if (event_ == "receive") {
      ++received_;
    } else if (event_ == "disconnect") {
      ++disconnects_;
    } else {
      ++delivered_;  // what the consumer sent: every other event, a missing one ("None") included
    }
    if (const json::Value* path = row.find("ws_path"); analysis::truthy(path)) paths_.insert(value_text(path));
  }
  void finish_own(GroupRow& out, std::string_view key) override {
    out.set("connections", connections_);
    out.set("consumer", key);
    out.set("delivered", delivered_);
    out.set("disconnects", disconnects_);
    out.set("errors", errors_);
    out.set("paths", sorted_texts(std::move(paths_)));
    out.set("received", received_);
  }

  std::int64_t errors_ = 0;
  std::int64_t connections_ = 0;
  std::int64_t received_ = 0;
  std::int64_t disconnects_ = 0;
  std::int64_t delivered_ = 0;
  std::set<std::string> paths_;
  std::string event_;  // reused
};

// Jobs and RPC methods: failures by status, one column of the first row beside the key.
class NamedRow final : public CommonRow {
 public:
  NamedRow(std::string_view count_key, std::string_view key_name, std::string_view first_column)
      : CommonRow(count_key), key_name_(key_name), first_column_(first_column) {}

 private:
  void first_row(const RowObject& row) override { first_ = member_or_null(row, first_column_); }
  void add_own(const RowObject& row) override { failures_ += status_error(row) ? 1 : 0; }
  void finish_own(GroupRow& out, std::string_view key) override {
    out.set("failures", failures_);
    out.set(std::string(key_name_), key);
    out.set(std::string(first_column_), std::move(first_));
  }

  std::string_view key_name_;
  std::string_view first_column_;
  json::Value first_;
  std::int64_t failures_ = 0;
};

}  // namespace

std::unique_ptr<GroupAccumulator> task_row_accumulator() { return std::make_unique<TaskRow>(); }
std::unique_ptr<GroupAccumulator> graphql_row_accumulator() { return std::make_unique<GraphqlRow>(); }
std::unique_ptr<GroupAccumulator> endpoint_row_accumulator() { return std::make_unique<EndpointRow>(); }
std::unique_ptr<GroupAccumulator> websocket_row_accumulator() { return std::make_unique<WebsocketRow>(); }
std::unique_ptr<GroupAccumulator> job_row_accumulator() {
  return std::make_unique<NamedRow>("runs", "job", "source");
}
std::unique_ptr<GroupAccumulator> rpc_row_accumulator() {
  return std::make_unique<NamedRow>("calls", "rpc", "system");
}

GroupRow task_group_row(const PageGroup& group) { return accumulate_group(task_row_accumulator, group); }
GroupRow graphql_group_row(const PageGroup& group) { return accumulate_group(graphql_row_accumulator, group); }
GroupRow endpoint_group_row(const PageGroup& group) { return accumulate_group(endpoint_row_accumulator, group); }
GroupRow websocket_group_row(const PageGroup& group) { return accumulate_group(websocket_row_accumulator, group); }
GroupRow job_group_row(const PageGroup& group) { return accumulate_group(job_row_accumulator, group); }
GroupRow rpc_group_row(const PageGroup& group) { return accumulate_group(rpc_row_accumulator, group); }

}  // namespace qb::store
