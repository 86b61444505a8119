#pragma once
// The six grouped pages: the stored traces that match a search text, grouped by the kind of work
// they did, one GroupRow per group (group_row_builders.hpp), the largest total time first, at most
// `limit` rows (a limit of 0 or below gives none).
//
//   page             lists                                         one row per      schema page
//   endpoints_page   traces of kind "http" with a route            method + route   "endpoints"
//   tasks_page       kind "task"                                   name             "tasks"
//   graphql_page     any kind whose attrs carry graphql.operation  operation        "graphql"
//   websockets_page  kind "websocket" with a view                  view (consumer)  "websockets"
//   jobs_page        kind "command"                                name             "jobs"
//   rpc_page         kind "rpc"                                    name             "rpc"
//
// Search keys are those of the page in schema/search.json; free words, joined by one space, match as
// one phrase anywhere in the page's text column ("*" for any run of characters): the route, the
// task, job or RPC name, the operation, or the websocket's view or path. method: and state: match
// in any case (get matches GET, retry matches RETRY).
//
// All six have one signature (PageFunction), so a caller holds any of them by pointer. Errors: a
// search the page refuses is the search kind, with the language's message, returned before the
// store is opened; a store that cannot be read is the SQLite kind, with nothing partial. Each call
// runs on the caller's thread with a connection of its own, reading in ranges (grouped_page.hpp),
// each range as of its own start; any number may run at once.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "store/groups/grouped_page.hpp"
#include "store/groups/page_group.hpp"
#include "store/read/store_reader.hpp"
#include "store/store_error.hpp"

namespace qb::store {

using PageFunction = std::expected<std::vector<GroupRow>, StoreError> (*)(const StoreReader& reader,
                                                                          std::string_view search,
                                                                          std::int64_t limit);

[[nodiscard]] std::expected<std::vector<GroupRow>, StoreError> endpoints_page(const StoreReader& reader,
                                                                              std::string_view search,
                                                                              std::int64_t limit);
[[nodiscard]] std::expected<std::vector<GroupRow>, StoreError> tasks_page(const StoreReader& reader,
                                                                          std::string_view search,
                                                                          std::int64_t limit);
[[nodiscard]] std::expected<std::vector<GroupRow>, StoreError> graphql_page(const StoreReader& reader,
                                                                            std::string_view search,
                                                                            std::int64_t limit);
[[nodiscard]] std::expected<std::vector<GroupRow>, StoreError> websockets_page(const StoreReader& reader,
                                                                               std::string_view search,
                                                                               std::int64_t limit);
[[nodiscard]] std::expected<std::vector<GroupRow>, StoreError> jobs_page(const StoreReader& reader,
                                                                         std::string_view search,
                                                                         std::int64_t limit);
[[nodiscard]] std::expected<std::vector<GroupRow>, StoreError> rpc_page(const StoreReader& reader,
                                                                        std::string_view search,
                                                                        std::int64_t limit);

// What the page with this schema name hands the frame (its SQL, compilers, key and builder); none
// for another name. For benchmarks that step a page's own SQL, and for its tests.
[[nodiscard]] std::optional<GroupedPage> grouped_page_description(std::string_view name);

}  // namespace qb::store
