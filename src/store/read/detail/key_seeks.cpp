#include "store/read/detail/key_seeks.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/text_map.hpp"
#include "store/read/detail/column_values.hpp"
#include "store/read/detail/key_ranges.hpp"
#include "store/read/detail/newest_rows.hpp"
#include "store/read/query_rows.hpp"
#include "store/read/query_value.hpp"

namespace qb::store::detail {
namespace {

// A key's calls at the latest start the newest-first search met it with.
struct LatestCalls {
  std::optional<std::int64_t> start;
  std::vector<std::int64_t> rowids;
  bool too_many = false;
};

// The latest calls of the `wanted` keys (each with its index into `latest`), from the newest calls
// down, until every key has met its own or kMostNewestCalls are read. Nothing when a start of
// another type than the writer stores comes first (newest_rows.hpp).
std::expected<bool, StoreError> seek_latest(sqlite::Connection& connection, const base::TextMap<std::size_t>& wanted,
                                            std::vector<LatestCalls>& latest) {
  std::size_t met = 0;
  return walk_newest_rows(
      connection, {"calls", "calls_start", "key", {}, kMostNewestCalls},
      [&](const RowValues& row) {
        if (!row.is(2, SQLITE_TEXT)) return;  // no text key is one of the page's
        const auto at = wanted.find(row.text(2));
        if (at == wanted.end()) return;
        LatestCalls& calls = latest[at->second];
        const std::int64_t start = row.integer(0);
        if (!calls.start) {
          calls.start = start;
          ++met;
        } else if (start != *calls.start) {
          return;  // an earlier call of a key already met
        }
        if (calls.rowids.size() == kMostLatestTies) {
          calls.too_many = true;
        } else {
          calls.rowids.push_back(row.integer(1));
        }
      },
      [&] { return met == wanted.size(); });
}

// Of calls of one key at one start, the first in calls_group's order, as SQLite's MAX over that
// index keeps it; none when they are gone since (the key is left to the walk).
std::expected<std::optional<std::int64_t>, StoreError> first_of_ties(sqlite::Connection& connection,
                                                                     const std::vector<std::int64_t>& rowids) {
  if (rowids.size() == 1) return rowids.front();
  auto first = prepare_bound(connection,
                             fmt::format("SELECT rowid FROM calls WHERE rowid IN ({}) ORDER BY trace_id, error, "
                                         "duration, start, hit, system, family, target, origin, rowid LIMIT 1",
                                         placeholders(rowids.size())),
                             std::vector<SqlValue>(rowids.begin(), rowids.end()), "order calls at one start");
  if (!first) return std::unexpected(std::move(first.error()));
  auto found = first->step();
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::nullopt;
  return first->column_int64(0);
}

// The key's calls of one origin: their smallest rowid and, when `count`, how many they are (else
// 1). Counted in windows of rowids as wide as the most entries a range takes, so that no statement
// visits more entries than that; each window begins at the next entry after the last, which a seek
// finds, so gaps in the rowids cost nothing. Nothing counted when they are gone since.
std::expected<KeyFacts::Origin, StoreError> origin_calls(sqlite::Connection& connection, const std::string& key,
                                                         const std::string& text, bool count) {
  KeyFacts::Origin origin;
  const std::int64_t width = std::max<std::int64_t>(range_pacing().most_entries, 1);
  for (std::int64_t after = std::numeric_limits<std::int64_t>::min();;) {
    auto next = prepare_bound(connection,
                              "SELECT rowid FROM calls INDEXED BY calls_origin WHERE key = ? AND origin = ? AND rowid > "
                              "? ORDER BY rowid LIMIT 1",
                              {key, text, after}, "seek a key's calls of one origin");
    if (!next) return std::unexpected(std::move(next.error()));
    auto found = next->step();
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return origin;
    const std::int64_t low = next->column_int64(0);
    next->reset();
    if (!count) return KeyFacts::Origin{1, low};
    const std::int64_t high = low > std::numeric_limits<std::int64_t>::max() - (width - 1)
                                  ? std::numeric_limits<std::int64_t>::max()
                                  : low + (width - 1);
    auto counts = prepare_bound(connection,
                                "SELECT count(*), min(rowid) FROM calls INDEXED BY calls_origin WHERE key = ? AND origin "
                                "= ? AND rowid BETWEEN ? AND ?",
                                {key, text, low, high}, "count a key's calls of one origin");
    if (!counts) return std::unexpected(std::move(counts.error()));
    auto counted = counts->step();
    if (!counted) return std::unexpected(std::move(counted.error()));
    if (*counted && counts->column_int64(0) > 0) {
      if (origin.n == 0) origin.first = counts->column_int64(1);  // the windows go up the rowids
      origin.n += counts->column_int64(0);
    }
    if (high == std::numeric_limits<std::int64_t>::max()) return origin;
    after = high;
  }
}

// The origins of `key` with their counts and smallest rowids, the count of a key's only origin
// left at 1; nothing when the key is left to the walk (too many origins, or one that is no text).
std::expected<std::optional<base::TextMap<KeyFacts::Origin>>, StoreError> seek_origins(sqlite::Connection& connection,
                                                                                       const std::string& key) {
  using Found = std::optional<base::TextMap<KeyFacts::Origin>>;
  std::vector<std::string> texts;
  for (;;) {
    auto next = prepare_bound(
        connection,
        texts.empty()
            ? "SELECT origin FROM calls INDEXED BY calls_origin WHERE key = ? AND origin IS NOT NULL ORDER BY origin "
              "LIMIT 1"
            : "SELECT origin FROM calls INDEXED BY calls_origin WHERE key = ? AND origin > ? ORDER BY origin LIMIT 1",
        texts.empty() ? std::vector<SqlValue>{key} : std::vector<SqlValue>{key, texts.back()}, "seek a key's origins");
    if (!next) return std::unexpected(std::move(next.error()));
    auto row = next->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    if (next->column_type(0) != SQLITE_TEXT || texts.size() == kMostSeekOrigins) return Found();
    texts.emplace_back(next->column_text(0));
  }
  base::TextMap<KeyFacts::Origin> origins;
  for (const std::string& text : texts) {
    auto calls = origin_calls(connection, key, text, texts.size() > 1);
    if (!calls) return std::unexpected(std::move(calls.error()));
    if (calls->n > 0) origins.emplace(text, *calls);
  }
  return Found(std::move(origins));
}

}  // namespace

std::expected<SeekedFacts, StoreError> seek_key_facts(sqlite::Connection& connection, std::span<const std::string> keys) {
  SeekedFacts seeked;
  for (std::string_view index : {"calls_origin", "calls_start"}) {
    auto present = has_index(connection, index);
    if (!present) return std::unexpected(std::move(present.error()));
    if (!*present) {
      seeked.left.assign(keys.begin(), keys.end());
      return seeked;
    }
  }

  base::TextMap<std::size_t> wanted;
  for (const std::string& key : keys) wanted.emplace(key, wanted.size());
  std::vector<LatestCalls> latest(wanted.size());
  auto plain = seek_latest(connection, wanted, latest);
  if (!plain) return std::unexpected(std::move(plain.error()));
  if (!*plain) {
    seeked.left.assign(keys.begin(), keys.end());
    return seeked;
  }

  for (const std::string& key : keys) {
    const LatestCalls& calls = latest[wanted.at(key)];
    if (!calls.start || calls.too_many) {
      seeked.left.push_back(key);
      continue;
    }
    auto first = first_of_ties(connection, calls.rowids);
    if (!first) return std::unexpected(std::move(first.error()));
    auto origins = seek_origins(connection, key);
    if (!origins) return std::unexpected(std::move(origins.error()));
    if (!*first || !*origins) {
      seeked.left.push_back(key);
      continue;
    }
    KeyFacts& facts = seeked.facts[key];
    facts.latest = **first;
    facts.origins = std::move(**origins);
  }
  return seeked;
}

}  // namespace qb::store::detail
