#include "store/groups/grouped_page.hpp"

namespace qb::store {

PageSearch page_search_of(GroupedPage& page) {
  return build_page_search(page.name, std::move(page.columns), std::move(page.text), std::move(page.custom), {});
}

std::expected<std::vector<GroupRow>, StoreError> run_grouped_page(GroupedPage page, const StoreReader& reader,
                                                                  std::string_view search, std::int64_t limit) {
  auto clause = build_where(search, page_search_of(page));
  if (!clause) return std::unexpected(std::move(clause.error()));
  auto connection = open_reader(reader);
  if (!connection) return std::unexpected(std::move(connection.error()));
  RowGroups groups(page.key, page.accumulate);
  auto read = for_each_row(*connection, page.select + clause->sql, std::move(clause->params),
                           [&groups](RowObject&& row) { groups.add(row); });
  if (!read) return std::unexpected(std::move(read.error()));
  return top_by_total(std::move(groups).finish(), limit);
}

}  // namespace qb::store
