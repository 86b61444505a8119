#include "store/read/list_mails.hpp"

#include <utility>

#include "base/split.hpp"
#include "store/search/page_search.hpp"
#include "store/search/search_time.hpp"
#include "store/search/store_page_searches.hpp"

namespace qb::store {
namespace {

// Whether the member is an integer other than 0: the stored flags are 0 or 1, but an SDK may write
// anything into them.
bool nonzero_integer(const json::Value* value) {
  if (value == nullptr) return false;
  const std::optional<std::int64_t> n = value->as_int64();
  return n && *n != 0;
}

const PagedList& mails_list() {
  static const PagedList list{
      "SELECT mails.*, traces.kind AS trace_kind, traces.htmx AS trace_htmx, traces.method, traces.path, traces.name "
      "AS trace_name FROM {0} JOIN traces ON traces.id = mails.trace_id WHERE {1} ORDER BY mails.time DESC LIMIT ?",
      "mails", "mails_time", "mails.time", "time", mail_row};
  return list;
}

}  // namespace

std::expected<CursorPage, StoreError> list_mails(const StoreReader& reader, std::string_view search, std::int64_t limit,
                                                 std::optional<std::int64_t> before) {
  // The search first: a bad search text is the user's to fix, whatever the state of the store.
  const std::int64_t now_before = now_micros();
  auto clause = build_where(search, kMailsSearch);
  if (!clause) return std::unexpected(std::move(clause.error()));
  const PageTimes times = page_times(search, now_before, now_micros());
  auto connection = open_reader(reader);
  if (!connection) return std::unexpected(std::move(connection.error()));
  return query_page(*connection, mails_list(), std::move(*clause), limit, before, times);
}

RowObject mail_row(RowObject row) {
  json::Array recipients;
  if (const json::Value* text = row.find("recipients"); text != nullptr && text->as_string() != nullptr) {
    for (std::string_view item : base::split_nonempty(*text->as_string(), ',')) recipients.emplace_back(item);
  }
  row.set("recipients", std::move(recipients));
  const json::Value* sent = row.find("sent");
  row.set("sent", sent == nullptr || sent->is_null() ? json::Value() : json::Value(nonzero_integer(sent)));
  row.set("html", nonzero_integer(row.find("html")));
  return row;
}

}  // namespace qb::store
