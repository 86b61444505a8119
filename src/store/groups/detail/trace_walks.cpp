#include "store/groups/detail/trace_walks.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "store/read/detail/column_values.hpp"
#include "store/read/detail/key_ranges.hpp"
#include "store/read/query_rows.hpp"
#include "store/read/query_value.hpp"
#include "store/search/search_time.hpp"
#include "store/search/search_token.hpp"

namespace qb::store::detail {
namespace {

// A store holds a handful of kinds; a list of this many would make each range's statement seek
// as often, and only a writer of odd rows leaves more.
constexpr std::size_t kMostListedKinds = 64;

// "start >= ? AND start < ?", or "1" for no bounds.
std::pair<std::string, std::vector<SqlValue>> bounds_condition(const StartBounds& bounds) {
  std::string sql;
  std::vector<SqlValue> params;
  if (bounds.since) {
    sql = "start >= ?";
    params.emplace_back(*bounds.since);
  }
  if (bounds.until) {
    sql += sql.empty() ? "start < ?" : " AND start < ?";
    params.emplace_back(*bounds.until);
  }
  return {sql.empty() ? std::string("1") : std::move(sql), std::move(params)};
}

std::vector<SqlValue> joined(std::vector<SqlValue> first, const std::vector<SqlValue>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// The kinds stored, each found by one seek past the one before in traces_kind (which must be
// there: the index holds a few kinds among many entries), all in one statement; none beyond
// `most`, and then no answer.
std::expected<std::optional<std::vector<SqlValue>>, StoreError> stored_kinds(sqlite::Connection& connection,
                                                                              std::size_t most) {
  auto seeks = prepare_bound(connection,
                             "WITH RECURSIVE k(kind) AS (SELECT (SELECT kind FROM traces INDEXED BY traces_kind ORDER BY "
                             "kind LIMIT 1) UNION ALL SELECT (SELECT t.kind FROM traces AS t INDEXED BY traces_kind "
                             "WHERE t.kind > k.kind ORDER BY t.kind LIMIT 1) FROM k WHERE k.kind IS NOT NULL LIMIT ?) "
                             "SELECT kind FROM k WHERE kind IS NOT NULL",
                             {SqlValue(static_cast<std::int64_t>(most) + 2)}, "read kinds");
  if (!seeks) return std::unexpected(std::move(seeks.error()));
  std::vector<SqlValue> kinds;
  for (;;) {
    auto found = seeks->step();
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::optional<std::vector<SqlValue>>(std::move(kinds));
    if (kinds.size() == most) return std::optional<std::vector<SqlValue>>();
    kinds.push_back(sql_value_at(seeks->get(), 0));
  }
}

// An integer against a real, exactly, as SQLite compares them: the real's integer part first, then
// its fraction. (A stored real is never NaN: SQLite keeps NULL instead.)
int compare_integer_real(std::int64_t i, double r) {
  if (std::isnan(r) || r < -9223372036854775808.0) return 1;
  if (r >= 9223372036854775808.0) return -1;
  const auto whole = static_cast<std::int64_t>(r);
  if (i != whole) return i < whole ? -1 : 1;
  const auto as_real = static_cast<double>(i);
  return as_real < r ? -1 : as_real > r ? 1 : 0;
}

// SQLite's order of two stored values: NULL, then numbers by value, then texts by their bytes,
// then blobs by their bytes.
int compare_stored(const SqlValue& a, const SqlValue& b) {
  const auto rank = [](const SqlValue& v) { return v.index() == 2 ? 1 : static_cast<int>(v.index()); };
  if (rank(a) != rank(b)) return rank(a) < rank(b) ? -1 : 1;
  const auto three_way = [](const auto& x, const auto& y) { return x < y ? -1 : y < x ? 1 : 0; };
  const auto* ai = std::get_if<std::int64_t>(&a);
  const auto* bi = std::get_if<std::int64_t>(&b);
  const auto* ar = std::get_if<double>(&a);
  const auto* br = std::get_if<double>(&b);
  if (ai != nullptr && bi != nullptr) return three_way(*ai, *bi);
  if (ar != nullptr && br != nullptr) return three_way(*ar, *br);
  if (ai != nullptr && br != nullptr) return compare_integer_real(*ai, *br);
  if (ar != nullptr && bi != nullptr) return -compare_integer_real(*bi, *ar);
  if (const auto* text = std::get_if<std::string>(&a)) return three_way(*text, std::get<std::string>(b));
  if (const auto* blob = std::get_if<SqlBlob>(&a)) return three_way(*blob, std::get<SqlBlob>(b));
  return 0;
}

// A trace found by for_each_matching_range: its start (an integer, or an odd value kept aside) and
// its rowid.
struct Found {
  std::int64_t start;
  std::int64_t rowid;
  std::uint32_t odd;  // 0 when `start` is the stored integer, else 1 + its place among the odd starts
};

// The start walk of for_each_start_range over the kinds listed (every stored kind when none are),
// its rows also meeting `only` (with `only_params`).
std::expected<void, StoreError> start_walk(sqlite::Connection& connection, const StartBounds& bounds,
                                           TraceSource source, const std::optional<std::vector<SqlValue>>& listed,
                                           std::string_view only, const std::vector<SqlValue>& only_params,
                                           const TraceRangeRead& each) {
  std::vector<SqlValue> kinds;
  if (source == TraceSource::kCovering) {
    auto covering = has_index(connection, "traces_kind");
    if (!covering) return std::unexpected(std::move(covering.error()));
    std::optional<std::vector<SqlValue>> known = listed;
    if (*covering && !known) {
      auto stored = stored_kinds(connection, kMostListedKinds);
      if (!stored) return std::unexpected(std::move(stored.error()));
      known = std::move(*stored);
    }
    if (*covering && known) {
      kinds = std::move(*known);
    } else {
      source = TraceSource::kTable;
    }
  }
  auto [where, params] = bounds_condition(bounds);
  // The boundaries come from the narrowest index of start times whatever the rows come from.
  const IndexWalk walk{"traces INDEXED BY traces_start", where, params, {"start"}};
  std::string from = "traces INDEXED BY traces_start";
  std::string condition = fmt::format("{} AND {}", only, where);
  std::vector<SqlValue> first_params = joined(only_params, params);
  if (source == TraceSource::kCovering) {
    from = "traces INDEXED BY traces_kind";
    condition = fmt::format("kind IN ({}) AND {}", placeholders(kinds.size()), condition);
    first_params = joined(std::move(kinds), first_params);
  }
  return for_each_range(connection, walk, [&](const KeyRange& range) {
    return each({from, fmt::format("{} AND {}", condition, range.condition), joined(first_params, range.params)});
  });
}

// How many of the traces in a kind's walk are of the kind, judged from the start of the walk: its
// first kSample entries of the kind (kFew when there are not as many), against the traces of any
// kind up to the last of them (at most kSample x kSparseShare of those counted): kSparse when the
// kind has fewer than one in kSparseShare, kMany otherwise.
constexpr std::int64_t kSample = 1024;
constexpr std::int64_t kSparseShare = 8;
enum class KindShare { kFew, kSparse, kMany };
std::expected<KindShare, StoreError> kind_share(sqlite::Connection& connection, const IndexWalk& kind_walk,
                                                const std::string& where, const std::vector<SqlValue>& params) {
  auto last = prepare_bound(connection,
                            fmt::format("SELECT start FROM {} WHERE {} ORDER BY start LIMIT 1 OFFSET ?", kind_walk.from,
                                        kind_walk.where),
                            joined(kind_walk.params, {SqlValue(kSample - 1)}), "sample a kind");
  if (!last) return std::unexpected(std::move(last.error()));
  auto found = last->step();
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return KindShare::kFew;
  const SqlValue until = sql_value_at(last->get(), 0);
  last->reset();
  auto all = query_int64(connection,
                         fmt::format("SELECT count(*) FROM (SELECT 1 FROM traces INDEXED BY traces_start WHERE {} AND "
                                     "start <= ? LIMIT ?)",
                                     where),
                         joined(params, {until, SqlValue(kSample * kSparseShare)}), "sample a kind");
  if (!all) return std::unexpected(std::move(all.error()));
  return all->value_or(0) >= kSample * kSparseShare ? KindShare::kSparse : KindShare::kMany;
}

bool identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

StartBounds search_start_bounds(std::string_view search, std::int64_t earliest, std::int64_t latest) {
  return {time_bound(search, earliest, "since"), time_bound(search, latest, "until")};
}

std::expected<void, StoreError> for_each_kind_range(sqlite::Connection& connection, const SqlValue& kind,
                                                    const StartBounds& bounds, const TraceRangeRead& each) {
  auto covering = has_index(connection, "traces_kind");
  if (!covering) return std::unexpected(std::move(covering.error()));
  if (!*covering) return start_walk(connection, bounds, TraceSource::kTable, std::nullopt, "kind = ?", {kind}, each);
  auto [where, params] = bounds_condition(bounds);
  IndexWalk walk{"traces INDEXED BY traces_kind", "kind = ? AND " + where, joined({kind}, params), {"start"}};
  // The boundaries come from the kind's own entries when they are few among all the traces, from
  // the narrow traces_start (a few bytes an entry where traces_kind's carry most of a row) when
  // they are many: either way the boundaries read a fraction of what the rows read.
  auto share = kind_share(connection, walk, where, params);
  if (!share) return std::unexpected(std::move(share.error()));
  if (*share == KindShare::kFew && kSample <= range_pacing().first_entries) {
    return each({walk.from, walk.where, walk.params});  // fewer entries than a first range holds: one range
  }
  if (*share == KindShare::kMany) {
    return start_walk(connection, bounds, TraceSource::kCovering, std::vector<SqlValue>{kind}, "1", {}, each);
  }
  return for_each_range(connection, walk, [&](const KeyRange& range) {
    return each({walk.from, fmt::format("{} AND {}", walk.where, range.condition), joined(walk.params, range.params)});
  });
}

std::expected<void, StoreError> for_each_start_range(sqlite::Connection& connection, const StartBounds& bounds,
                                                     TraceSource source, const TraceRangeRead& each) {
  return start_walk(connection, bounds, source, std::nullopt, "1", {}, each);
}

std::expected<void, StoreError> for_each_id_range(sqlite::Connection& connection, const TraceRangeRead& each) {
  auto lookup = has_index(connection, "traces_lookup");
  if (!lookup) return std::unexpected(std::move(lookup.error()));
  // The boundaries come from the id's own index, a few dozen bytes an entry where traces_lookup's
  // carry the attributes (without traces_lookup, the rows then come from the table). NULL sorts
  // first in the index and compares with nothing: those traces have a walk of their own.
  const std::string from =
      *lookup ? "traces INDEXED BY traces_lookup" : "traces INDEXED BY sqlite_autoindex_traces_1";
  const IndexWalk by_id{"traces INDEXED BY sqlite_autoindex_traces_1", "id IS NOT NULL", {}, {"id"}};
  auto done = for_each_range(connection, by_id, [&](const KeyRange& range) {
    return each({from, fmt::format("id IS NOT NULL AND {}", range.condition), range.params});
  });
  if (!done) return done;
  const IndexWalk without_id{"traces INDEXED BY sqlite_autoindex_traces_1", "id IS NULL", {}, {"traces.rowid"}};
  return for_each_range(connection, without_id, [&](const KeyRange& range) {
    return each({without_id.from, fmt::format("id IS NULL AND {}", range.condition), range.params});
  });
}

std::expected<std::vector<std::int64_t>, StoreError> find_matching(sqlite::Connection& connection,
                                                                   std::string_view condition,
                                                                   const std::vector<SqlValue>& params) {
  std::vector<Found> found;
  std::vector<SqlValue> odd_starts;
  auto find = for_each_id_range(connection, [&](const TraceRange& range) -> std::expected<void, StoreError> {
    auto statement = prepare_bound(
        connection, fmt::format("SELECT start, rowid FROM {} WHERE {} AND ({})", range.from, range.condition, condition),
        joined(range.params, params), "find matching traces");
    if (!statement) return std::unexpected(std::move(statement.error()));
    for (;;) {
      auto more = statement->step();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      Found trace{0, statement->column_int64(1), 0};
      if (statement->column_type(0) == SQLITE_INTEGER) {
        trace.start = statement->column_int64(0);
      } else {
        odd_starts.push_back(sql_value_at(statement->get(), 0));
        trace.odd = static_cast<std::uint32_t>(odd_starts.size());
      }
      found.push_back(trace);
    }
  });
  if (!find) return std::unexpected(std::move(find.error()));

  std::sort(found.begin(), found.end(), [&odd_starts](const Found& a, const Found& b) {
    int order = 0;
    if (a.odd == 0 && b.odd == 0) {
      order = a.start < b.start ? -1 : b.start < a.start ? 1 : 0;
    } else {
      order = compare_stored(a.odd == 0 ? SqlValue(a.start) : odd_starts[a.odd - 1],
                             b.odd == 0 ? SqlValue(b.start) : odd_starts[b.odd - 1]);
    }
    return order != 0 ? order < 0 : a.rowid > b.rowid;
  });
  std::vector<std::int64_t> rowids;
  rowids.reserve(found.size());
  for (const Found& trace : found) rowids.push_back(trace.rowid);
  return rowids;
}

std::expected<void, StoreError> for_each_rowid_range(std::span<const std::int64_t> rowids,
                                                     const TraceRangeRead& each) {
  // A range of rowids is read by as many seeks of the table: a few hundred take some milliseconds.
  const auto per_range = static_cast<std::size_t>(std::clamp<std::int64_t>(range_pacing().first_entries, 1, 500));
  for (std::size_t first = 0; first < rowids.size(); first += per_range) {
    const std::size_t count = std::min(per_range, rowids.size() - first);
    TraceRange range{"traces", fmt::format("traces.rowid IN ({})", placeholders(count)), {}};
    range.params.assign(rowids.begin() + static_cast<std::ptrdiff_t>(first),
                        rowids.begin() + static_cast<std::ptrdiff_t>(first + count));
    if (auto done = each(range); !done) return done;
  }
  return {};
}

std::expected<void, StoreError> for_each_matching_range(sqlite::Connection& connection, std::string_view condition,
                                                        const std::vector<SqlValue>& params,
                                                        const TraceRangeRead& each) {
  auto rowids = find_matching(connection, condition, params);
  if (!rowids) return std::unexpected(std::move(rowids.error()));
  return for_each_rowid_range(*rowids, each);
}

std::expected<std::optional<std::vector<SqlValue>>, StoreError> searched_kinds(sqlite::Connection& connection,
                                                                                std::string_view search,
                                                                                const PageSearch& page) {
  const auto compiler = page.keys.find("kind");
  if (compiler == page.keys.end()) return std::nullopt;
  std::string filters;
  std::vector<SqlValue> params;
  for (const SearchToken& token : tokenize(search)) {
    if (!token.key || *token.key != "kind") continue;
    auto clause = compiler->second(token);
    if (!clause) return std::nullopt;  // the search's own compilation reports it
    filters += fmt::format("{}({})", filters.empty() ? "" : " AND ", clause->sql);
    params.insert(params.end(), clause->params.begin(), clause->params.end());
  }
  if (filters.empty()) return std::nullopt;
  // Without traces_kind the kinds could be listed only by reading every trace.
  auto covering = has_index(connection, "traces_kind");
  if (!covering) return std::unexpected(std::move(covering.error()));
  if (!*covering) return std::nullopt;
  auto stored = stored_kinds(connection, kMostListedKinds);
  if (!stored || !*stored) return stored;
  std::vector<SqlValue> kept;
  if ((*stored)->empty()) return kept;
  // Every kind through the filters in one statement, as a row of its own.
  std::string rows;
  for (std::size_t i = 0; i < (*stored)->size(); ++i) rows += i == 0 ? "(?)" : ", (?)";
  auto probe = prepare_bound(connection, fmt::format("WITH k(kind) AS (VALUES {}) SELECT kind FROM k WHERE {}", rows, filters),
                             joined(**stored, params), "read kinds");
  if (!probe) return std::unexpected(std::move(probe.error()));
  for (;;) {
    auto passes = probe->step();
    if (!passes) return std::unexpected(std::move(passes.error()));
    if (!*passes) return kept;
    kept.push_back(sql_value_at(probe->get(), 0));
  }
}

std::expected<void, StoreError> for_each_ordered_range(sqlite::Connection& connection, const StartBounds& bounds,
                                                       const std::optional<std::vector<SqlValue>>& kinds,
                                                       std::string_view condition, const std::vector<SqlValue>& params,
                                                       const TraceRangeRead& each) {
  if (kinds && kinds->empty()) return {};  // no stored kind passes: no trace does
  if (kinds && kinds->size() == 1) return for_each_kind_range(connection, kinds->front(), bounds, each);
  if (!reads_table_columns(condition)) {
    return start_walk(connection, bounds, TraceSource::kCovering, kinds, "1", {}, each);
  }
  auto lookup = bounds.any() ? std::expected<bool, StoreError>(false) : has_index(connection, "traces_lookup");
  if (!lookup) return std::unexpected(std::move(lookup.error()));
  if (!*lookup) return for_each_start_range(connection, bounds, TraceSource::kTable, each);
  return for_each_matching_range(connection, condition, params, each);
}

bool reads_table_columns(std::string_view sql) {
  for (std::size_t at = 0; at < sql.size();) {
    if (!identifier_char(sql[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < sql.size() && identifier_char(sql[end])) ++end;
    const std::string_view word = sql.substr(at, end - at);
    if (word == "attrs" || word == "doc") return true;
    at = end;
  }
  return false;
}

}  // namespace qb::store::detail
