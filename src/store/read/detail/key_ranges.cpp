#include "store/read/detail/key_ranges.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "store/read/query_rows.hpp"
#include "store/writer_behind.hpp"

namespace qb::store::detail {
namespace {

std::mutex pacing_mutex;
RangePacing pacing_now;

// "k" or "(k1, k2)", and "?" or "(?, ?)": one column compares as itself, which keeps the plan
// SQLite makes for it plain.
std::string row_of(const std::vector<std::string>& columns) {
  return columns.size() == 1 ? columns.front() : fmt::format("({})", fmt::join(columns, ", "));
}
std::string row_of_placeholders(std::size_t n) { return n == 1 ? "?" : fmt::format("({})", placeholders(n)); }

SqlValue value_at(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER: return sqlite3_column_int64(stmt, column);
    case SQLITE_FLOAT: return sqlite3_column_double(stmt, column);
    case SQLITE_TEXT: {
      const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
    }
    case SQLITE_BLOB: {
      const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, column));
      return SqlBlob(bytes, bytes + sqlite3_column_bytes(stmt, column));
    }
    default: return SqlNull{};
  }
}

}  // namespace

RangePacing range_pacing() {
  std::lock_guard lock(pacing_mutex);
  return pacing_now;
}

void set_range_pacing(const RangePacing& pacing) {
  std::lock_guard lock(pacing_mutex);
  pacing_now = pacing;
}

std::expected<void, StoreError> for_each_range(
    sqlite::Connection& connection, const IndexWalk& walk,
    const std::function<std::expected<void, StoreError>(const KeyRange&)>& each) {
  return for_each_range_while(connection, walk, [&each](const KeyRange& range) -> std::expected<bool, StoreError> {
    if (auto done = each(range); !done) return std::unexpected(std::move(done.error()));
    return true;
  });
}

std::expected<void, StoreError> for_each_range_while(
    sqlite::Connection& connection, const IndexWalk& walk,
    const std::function<std::expected<bool, StoreError>(const KeyRange&)>& each) {
  using Clock = std::chrono::steady_clock;
  const RangePacing pacing = range_pacing();
  const std::string key = row_of(walk.key);
  const std::string key_params = row_of_placeholders(walk.key.size());
  // Past the last range's end, and up to this range's end, in the walk's direction.
  const std::string_view beyond = walk.descending ? " < " : " > ";
  const std::string_view up_to = walk.descending ? " >= " : " <= ";
  const std::string columns = fmt::format("{}", fmt::join(walk.key, ", "));
  std::vector<std::string> order_columns;
  for (const std::string& column : walk.key) order_columns.push_back(walk.descending ? column + " DESC" : column);
  const std::string order = fmt::format("{}", fmt::join(order_columns, ", "));

  std::vector<SqlValue> last;  // the key that ended the range before; none before the first
  std::int64_t entries = std::clamp(walk.first_entries > 0 ? walk.first_entries : pacing.first_entries,
                                    pacing.least_entries, pacing.most_entries);
  for (;;) {
    // The boundary search is timed with the range: it steps over the range's entries too, and when
    // the range's own statement is cheaper (it finds no row, or the boundary search paid for
    // reading the pages both touch) pacing by the range alone would grow the search past any bound.
    ReadTurn turn;
    const auto began = Clock::now();
    // The key `entries` entries on: the last of this range. None when the walk ends sooner.
    std::vector<SqlValue> params = walk.params;
    params.insert(params.end(), last.begin(), last.end());
    params.emplace_back(entries - 1);
    auto boundary = prepare_bound(connection,
                                  fmt::format("SELECT {} FROM {} WHERE ({}){} ORDER BY {} LIMIT 1 OFFSET ?", columns,
                                              walk.from, walk.where,
                                              last.empty() ? "" : fmt::format(" AND {}{}{}", key, beyond, key_params),
                                              order),
                                  params, "find key range");
    if (!boundary) return std::unexpected(std::move(boundary.error()));
    auto found = boundary->step();
    if (!found) return std::unexpected(std::move(found.error()));
    std::vector<SqlValue> next;
    if (*found) {
      for (int column = 0; column < static_cast<int>(walk.key.size()); ++column) {
        next.push_back(value_at(boundary->get(), column));
      }
    }
    boundary->reset();

    KeyRange range;
    std::vector<std::string> parts;
    if (!last.empty()) {
      parts.push_back(fmt::format("{}{}{}", key, beyond, key_params));
      range.params.insert(range.params.end(), last.begin(), last.end());
    }
    if (!next.empty()) {
      parts.push_back(fmt::format("{}{}{}", key, up_to, key_params));
      range.params.insert(range.params.end(), next.begin(), next.end());
    }
    range.condition = parts.empty() ? "1" : fmt::format("{}", fmt::join(parts, " AND "));

    auto go_on = each(range);
    if (!go_on) return std::unexpected(std::move(go_on.error()));
    if (!*go_on || next.empty()) return {};
    last = std::move(next);

    // Towards the target, at most twice as large or a quarter as large as the range before: the
    // entries' cost changes along an index (a filter's rows cluster in time, a kind's calls thin
    // out), and a range grown fourfold past a cheap stretch ran four times over the target.
    const auto took = std::max<std::int64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began).count(), 1);
    turn.give_way(std::chrono::microseconds(took));
    const double scale = std::clamp(static_cast<double>(pacing.target.count()) / static_cast<double>(took), 0.25, 2.0);
    entries = std::clamp(static_cast<std::int64_t>(static_cast<double>(entries) * scale), pacing.least_entries,
                         pacing.most_entries);
  }
}

}  // namespace qb::store::detail
