#pragma once
// Reads answered by their plain SQL alone: what the quick reads fall back to when they meet a value
// outside the reach of their C++ tallies or index seeks (one that only another writer of the file
// would store), and what the tests hold the quick reads to, byte for byte.

#include <cstdint>
#include <expected>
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
// The issues list with its endpoints joined in one scan whatever the issues' traces (the list does
// so only past 20,000 of them): for the tests.
[[nodiscard]] std::expected<std::vector<json::Object>, StoreError> matching_issues_joined(const StoreReader& reader,
                                                                                         std::string_view search,
                                                                                         std::int64_t limit);
[[nodiscard]] std::expected<json::Object, StoreError> services_map_by_sql(const StoreReader& reader,
                                                                          std::string_view search);

}  // namespace qb::store::detail
