#include "store/read/list_logs.hpp"

#include <utility>

#include "json/reader.hpp"
#include "store/read/query_value.hpp"
#include "store/search/page_search.hpp"
#include "store/search/search_time.hpp"
#include "store/search/store_page_searches.hpp"

namespace qb::store {
namespace {

const PagedList& logs_list() {
  static const PagedList list{
      "SELECT logs.id, logs.trace_id, logs.time, logs.level, logs.logger, logs.message, logs.exception, logs.attrs, "
      "traces.kind AS trace_kind, traces.htmx AS trace_htmx, traces.name AS trace_name, traces.method, traces.path, "
      "traces.http_status, traces.user_id, traces.service FROM {0} JOIN traces ON traces.id = logs.trace_id WHERE {1} "
      "ORDER BY logs.time DESC, logs.id DESC LIMIT ?",
      "logs", "logs_time", "logs.time", "time", log_row};
  return list;
}

}  // namespace

std::expected<CursorPage, StoreError> list_logs(const StoreReader& reader, std::string_view search, std::int64_t limit,
                                                std::optional<std::int64_t> before) {
  // The store first: which free-text search applies depends on whether this file has the
  // full-text table, and the table may come or go with the file, so every call asks.
  auto connection = open_reader(reader);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto full_text = has_logs_full_text(*connection);
  if (!full_text) return std::unexpected(std::move(full_text.error()));
  const std::int64_t now_before = now_micros();
  auto clause = build_where(search, logs_search(*full_text));
  if (!clause) return std::unexpected(std::move(clause.error()));
  const PageTimes times = page_times(search, now_before, now_micros());
  return query_page(*connection, logs_list(), std::move(*clause), limit, before, times);
}

RowObject log_row(RowObject row) {
  // SDKs write the store too, so the text need not be JSON; a row is still worth showing.
  json::Value attrs = json::Object{};
  if (const json::Value* text = row.find("attrs"); text != nullptr && text->as_string() != nullptr) {
    if (auto parsed = json::parse(*text->as_string())) attrs = std::move(*parsed);
  }
  row.set("attrs", std::move(attrs));
  return row;
}

}  // namespace qb::store
