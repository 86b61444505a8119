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
  auto rows = query_rows(*connection, page.select + clause->sql, std::move(clause->params));
  if (!rows) return std::unexpected(std::move(rows.error()));

  const std::vector<PageGroup> groups = group_rows(*rows, page.key);
  std::vector<GroupRow> built;
  built.reserve(groups.size());
  for (const PageGroup& group : groups) built.push_back(page.build(group));
  return top_by_total(std::move(built), limit);
}

}  // namespace qb::store
