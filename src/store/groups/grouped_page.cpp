#include "store/groups/grouped_page.hpp"

#include "store/read/row_cursor.hpp"

namespace qb::store {

PageSearch page_search_of(GroupedPage& page) {
  return build_page_search(page.name, std::move(page.columns), std::move(page.text), std::move(page.custom), {});
}

std::string grouped_page_query(const GroupedPage& page, const Clause& clause) {
  return page.select + "(" + clause.sql + ") ORDER BY rowid";
}

std::expected<std::vector<GroupRow>, StoreError> run_grouped_page(GroupedPage page, const StoreReader& reader,
                                                                  std::string_view search, std::int64_t limit) {
  auto clause = build_where(search, page_search_of(page));
  if (!clause) return std::unexpected(std::move(clause.error()));
  auto connection = open_reader(reader);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto cursor = RowCursor::open(*connection, grouped_page_query(page, *clause), clause->params, kQueryRowsStep);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  RowGroups groups(page.key, page.accumulate);
  for (;;) {
    auto more = cursor->next();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    groups.add(cursor->row());
  }
  return top_by_total(std::move(groups).finish(), limit);
}

}  // namespace qb::store
