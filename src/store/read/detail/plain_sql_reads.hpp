#pragma once
// Reads answered by their plain SQL alone: what the quick reads fall back to when they meet a value
// outside the reach of their C++ tallies or index seeks (one that only another writer of the file
// would store), and what the tests hold the quick reads to, byte for byte.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "store/read/store_reader.hpp"
#include "store/store_error.hpp"

namespace qb::store::detail {

[[nodiscard]] std::expected<std::vector<json::Object>, StoreError> call_groups_by_sql(const StoreReader& reader,
                                                                                      std::string_view search,
                                                                                      std::int64_t limit);
[[nodiscard]] std::expected<json::Object, StoreError> calls_summary_by_sql(const StoreReader& reader,
                                                                           std::string_view search);
[[nodiscard]] std::expected<json::Object, StoreError> counts_by_sql(const StoreReader& reader, std::string_view service);
[[nodiscard]] std::expected<json::Object, StoreError> completion_values_by_sql(const StoreReader& reader,
                                                                               std::string_view service);
[[nodiscard]] std::expected<std::vector<json::Object>, StoreError> matching_issues_by_sql(const StoreReader& reader,
                                                                                          std::string_view search,
                                                                                          std::int64_t limit);
[[nodiscard]] std::expected<std::optional<json::Object>, StoreError> issue_detail_by_sql(const StoreReader& reader,
                                                                                        std::string_view fingerprint,
                                                                                        std::string_view search,
                                                                                        std::uint64_t buckets,
                                                                                        std::size_t trace_limit);
[[nodiscard]] std::expected<json::Object, StoreError> services_map_by_sql(const StoreReader& reader,
                                                                          std::string_view search);

}  // namespace qb::store::detail
