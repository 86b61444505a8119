#pragma once
// The KeyFacts of a calls page's keys (detail/call_tally.hpp) found by seeks instead of a walk of
// every call of the keys through calls_group, whose wide entries make that walk cost as much as the
// page's own counting:
//
//   each key's latest call   the newest calls first, through calls_start, until every key has met
//                            its own; of a key's calls that share that start, the first in
//                            calls_group's order
//   its origins              through calls_origin (key, origin): a seek per origin, the smallest
//                            rowid its first entry, and, where the key has several, its entries
//                            counted in windows of rowids (a key's only origin is chosen uncounted,
//                            and its count given as 1)
//
// Each statement is a range of its own that sees the store as of its own start, as the walks do.
// Where the seeks would cost more than the walk (a key whose latest call is far back among the
// newest, one with very many origins or many calls at its latest start), or meet a value of
// another type than the writer stores, the key is left to the walk.

#include <expected>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/read/detail/call_tally.hpp"
#include "store/sqlite/connection.hpp"
#include "store/store_error.hpp"

namespace qb::store::detail {

// The newest calls the search for latest calls reads before it leaves the keys it has not met to
// the walk: a key met by none of them is one of the least used of the store.
inline constexpr std::int64_t kMostNewestCalls = std::int64_t{1} << 17;
// Origins of one key that the seeks take; a key with more is left to the walk.
inline constexpr std::size_t kMostSeekOrigins = 64;
// Calls of one key at its latest start that the seeks order; a key with more is left to the walk.
inline constexpr std::size_t kMostLatestTies = 256;

struct SeekedFacts {
  std::unordered_map<std::string, KeyFacts> facts;  // of the keys settled, by key
  std::vector<std::string> left;                    // the keys left to the walk, in the order given
};

// The facts of `keys` that seeks settle. Every key is left to the walk when the store lacks
// calls_origin or calls_start.
[[nodiscard]] std::expected<SeekedFacts, StoreError> seek_key_facts(sqlite::Connection& connection,
                                                                    std::span<const std::string> keys);

}  // namespace qb::store::detail
