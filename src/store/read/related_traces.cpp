#include "store/read/related_traces.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/utf8.hpp"
#include "store/read/list_traces.hpp"

namespace qb::store {
namespace {

// Every list and single key reads at most this many trace rows.
constexpr std::int64_t kRowsPerKey = 100;

using IdsByKind = std::map<std::string, std::vector<std::string>, std::less<>>;

struct Links {
  IdsByKind own;       // kind -> the linked traces, in the order met
  IdsByKind incoming;  // kind -> the linking traces, in the order met
  // (linking trace, its link's span of this trace) in the order met. Gathered first and made an
  // object once: a connection may have a hundred thousand events, and inserting each into a
  // sorted object would take time quadratic in their number.
  std::vector<json::Object::Member> via;
};

std::expected<Links, StoreError> read_links(sqlite::Connection& connection, std::string_view id) {
  constexpr std::string_view kStep = "read links";
  auto statement = connection.prepare(
      "SELECT kind, linked_trace, linked_span, trace_id FROM links WHERE trace_id = ?1 OR linked_trace = ?1", kStep);
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind(1, id);
  Links links;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    for (int column = 0; column < 4; ++column) {
      if (statement->column_type(column) != SQLITE_TEXT) {
        return std::unexpected(StoreError::sqlite(SQLITE_MISMATCH, kStep, "a links value is not text"));
      }
    }
    // The ids are kept as stored, byte for byte, to find their trace rows.
    const std::string_view kind = statement->column_text(0);
    const std::string_view trace_id = statement->column_text(3);
    if (trace_id == id) {
      links.own[std::string(kind)].emplace_back(statement->column_text(1));
    } else {
      links.incoming[std::string(kind)].emplace_back(trace_id);
      links.via.emplace_back(base::to_valid_utf8(trace_id), base::to_valid_utf8(statement->column_text(2)));
    }
  }
  return links;
}

std::int64_t start_of(const TraceRow& row) {
  const json::Value* start = row.find("start");
  return start != nullptr ? start->as_int64().value_or(0) : 0;
}

}  // namespace

std::expected<json::Object, StoreError> related_traces(const StoreReader& reader, std::string_view id) {
  auto connection = open_reader(reader);
  if (!connection) return std::unexpected(std::move(connection.error()));
  return related_traces(*connection, id);
}

std::expected<json::Object, StoreError> related_traces(sqlite::Connection& connection, std::string_view id) {
  auto links = read_links(connection, id);
  if (!links) return std::unexpected(std::move(links.error()));

  json::Object answer;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kSingleKeys{{
      {"enqueued_by", "enqueued_by"},
      {"connection", "connection"},
      {"sent_by", "sent_by"},
      {"called_by", "called_by"},
  }};
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kListKeys{{
      {"enqueued", "enqueued_by"},
      {"connection_events", "connection"},
      {"delivered", "sent_by"},
      {"calls", "called_by"},
  }};
  for (const auto& [key, kind] : kSingleKeys) {
    json::Value value;
    if (auto ids = links->own.find(kind); ids != links->own.end()) {
      auto rows = trace_rows(connection, ids->second, kRowsPerKey);
      if (!rows) return std::unexpected(std::move(rows.error()));
      if (!rows->empty()) value = std::move(rows->front());  // the latest start
    }
    answer.set(std::string(key), std::move(value));
  }
  for (const auto& [key, kind] : kListKeys) {
    json::Array list;
    if (auto ids = links->incoming.find(kind); ids != links->incoming.end()) {
      auto rows = trace_rows(connection, ids->second, kRowsPerKey);
      if (!rows) return std::unexpected(std::move(rows.error()));
      std::stable_sort(rows->begin(), rows->end(),
                       [](const TraceRow& a, const TraceRow& b) { return start_of(a) < start_of(b); });
      list.reserve(rows->size());
      for (TraceRow& row : *rows) list.emplace_back(std::move(row));
    }
    answer.set(std::string(key), std::move(list));
  }
  answer.set("via", json::Object::from_unsorted(std::move(links->via)));  // a later link of a trace wins
  return answer;
}

}  // namespace qb::store
