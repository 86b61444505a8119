/*
 * Compiles a search into a condition, runs it over `traces` one range at a time and folds the rows
 * into sorted, limited groups. The compile comes first, since the clause and time bounds decide
 * both the SQL and the walk. walk_page calls back with each range, and the callback steps a cursor
 * of its own and feeds one shared RowGroups, which may ask for a second walk before it is
 * finished.
 */
#include "store/groups/grouped_page.hpp"

#include <fmt/format.h>

#include "store/groups/detail/trace_walks.hpp"
#include "store/read/row_cursor.hpp"
#include "store/search/search_time.hpp"

namespace qb::store {
namespace {

// The walk that finds the page's traces with the least reading: the entries of the page's kind,
// or of every kind within the search's time range, or every trace's attributes in traces_lookup.
std::expected<void, StoreError> walk_page(sqlite::Connection& connection, const GroupedPage& page,
                                          const detail::StartBounds& bounds, const detail::TraceRangeRead& each) {
  // The kind wins over the bounds; only a page with an empty kind gets to the choices below.
  if (!page.kind.empty()) return detail::for_each_kind_range(connection, page.kind, bounds, each);
  if (bounds.any()) return detail::for_each_start_range(connection, bounds, detail::TraceSource::kTable, each);
  return detail::for_each_id_range(connection, each);
}

}  // namespace

// Moves the columns, text and custom compilers out of the page, so call it once per GroupedPage;
// the SQL, kind, key and accumulator stay.
PageSearch page_search_of(GroupedPage& page) {
  return build_page_search(page.name, std::move(page.columns), std::move(page.text), std::move(page.custom), {});
}

std::string grouped_page_query(const GroupedPage& page, const Clause& clause) {
  return fmt::format("SELECT {} FROM traces WHERE {} AND ({}) ORDER BY rowid", page.select, page.where, clause.sql);
}

std::expected<std::vector<GroupRow>, StoreError> run_grouped_page(GroupedPage page, const StoreReader& reader,
                                                                  std::string_view search, std::int64_t limit) {
  const std::int64_t before = now_micros();
  auto clause = build_where(search, page_search_of(page));
  if (!clause) return std::unexpected(std::move(clause.error()));
  // The two clock readings bracket the compile, where a relative time such as since:1h gets its
  // meaning. The bounds only narrow the walk; the clause still tests each row.
  const detail::StartBounds bounds = detail::search_start_bounds(search, before, now_micros());
  auto connection = open_reader(reader);
  if (!connection) return std::unexpected(std::move(connection.error()));

  RowGroups groups(page.key, page.accumulate);
  bool again = false;  // the second pass, for groups that need their rows again
  auto read_range = [&](const detail::TraceRange& range) -> std::expected<void, StoreError> {
    // Values bind by position: the range condition stands before the clause in the SQL, so its
    // values go first.
    std::vector<SqlValue> params = range.params;
    params.insert(params.end(), clause->params.begin(), clause->params.end());
    auto cursor = RowCursor::open(*connection,
                                  fmt::format("SELECT rowid, {} FROM {} WHERE {} AND {} AND ({})", page.select,
                                              range.from, range.condition, page.where, clause->sql),
                                  params, kQueryRowsStep);
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    const std::optional<std::size_t> rowid = cursor->position_of("rowid");
    for (;;) {
      auto more = cursor->next();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      const std::int64_t place = cursor->value(rowid)->as_int64().value_or(0);
      if (again) {
        groups.add_again(cursor->row(), place);
      } else {
        groups.add(cursor->row(), place);
      }
    }
  };
  if (auto done = walk_page(*connection, page, bounds, read_range); !done) return std::unexpected(done.error());
  // The same clause and bounds are walked again; read_range sees the flag by reference and calls
  // add_again.
  if (groups.needs_rows_again()) {
    again = true;
    if (auto done = walk_page(*connection, page, bounds, read_range); !done) return std::unexpected(done.error());
  }
  return top_by_total(std::move(groups).finish(), limit);
}

}  // namespace qb::store
