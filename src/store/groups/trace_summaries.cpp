#include "store/groups/trace_summaries.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <type_traits>
#include <variant>
#include <utility>

#include <fmt/format.h>

#include "base/unicode_case.hpp"
#include "store/groups/detail/summary_walk.hpp"
#include "store/groups/detail/trace_walks.hpp"
#include "store/read/detail/column_values.hpp"
#include "store/read/query_rows.hpp"
#include "store/read/row_cursor.hpp"
#include "store/read/trace_row.hpp"
#include "store/read/trace_stats.hpp"
#include "store/search/page_search.hpp"
#include "store/search/search_time.hpp"
#include "store/search/store_page_searches.hpp"

namespace qb::store {
namespace {

constexpr std::size_t kListed = 10;

// Every member of `from` added to `into`.
void add_members(json::Object& into, json::Object from) {
  for (auto& [key, value] : from) into.set(key, std::move(value));
}

// An order of parameter values, for counting by value: by kind, then by value.
struct SqlValueLess {
  bool operator()(const SqlValue& a, const SqlValue& b) const {
    if (a.index() != b.index()) return a.index() < b.index();
    return std::visit(
        [&b](const auto& value) {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, SqlNull>) {
            return false;
          } else {
            return value < std::get<T>(b);
          }
        },
        a);
  }
};

// How many of the summarized traces have each issue, by the fingerprint as issue_traces holds it
// (a text, or the bytes of a blob). Counted range by range, and joined with the issues at the end
// in the shape of one statement over all of them.
class IssueCalls {
 public:
  // Adds what one range's statement counts: rows of (fingerprint, calls).
  [[nodiscard]] std::expected<void, StoreError> add(sqlite::Statement& counts) {
    for (;;) {
      auto more = counts.step();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      calls_[detail::sql_value_at(counts.get(), 0)] += counts.column_int64(1);
    }
  }

  // Every column of each issue's row and its calls, most calls first. Rows of equal calls come as
  // the one statement over all traces gives them: its sorter is fed the issues in the order of
  // their fingerprints, and so is this one's, from a table of the counts on the read's connection.
  [[nodiscard]] std::expected<std::vector<RowObject>, StoreError> rows(sqlite::Connection& connection) && {
    if (calls_.empty()) return std::vector<RowObject>();
    if (auto made = connection.execute("CREATE TEMP TABLE qb_issue_calls (fingerprint, calls)", "count issue calls");
        !made) {
      return std::unexpected(std::move(made.error()));
    }
    auto insert = connection.prepare("INSERT INTO temp.qb_issue_calls VALUES (?, ?)", "count issue calls");
    if (!insert) return std::unexpected(std::move(insert.error()));
    for (const auto& [fingerprint, calls] : calls_) {
      insert->bind(1, fingerprint);
      insert->bind(2, calls);
      if (auto done = insert->run(); !done) return std::unexpected(std::move(done.error()));
      insert->reset();
    }
    return query_rows(connection,
                      "SELECT issues.*, qb_issue_calls.calls AS calls FROM issues JOIN temp.qb_issue_calls ON "
                      "qb_issue_calls.fingerprint = issues.fingerprint GROUP BY issues.fingerprint ORDER BY calls DESC",
                      {});
  }

 private:
  std::map<SqlValue, std::int64_t, SqlValueLess> calls_;
};

// A trace kept for a summary's lists: its rowid and duration, and its row, read once the range it
// came in has ended.
struct ListedTrace {
  std::int64_t rowid = 0;
  std::int64_t duration = 0;
  RowObject row;  // empty until read (a trace's row never is)
};

// Reads the rows of the listed traces of the range just read (the slowest without a row, and the
// recent ones at places [from, to) of the reading order) by rowid, in the range's transaction, so
// that each is there.
std::expected<void, StoreError> read_listed_rows(sqlite::Connection& connection, std::vector<ListedTrace>& slowest,
                                                 std::array<ListedTrace, kListed>& recent, std::size_t from,
                                                 std::size_t to) {
  std::vector<ListedTrace*> wanted;
  for (ListedTrace& listed : slowest) {
    if (listed.row.empty()) wanted.push_back(&listed);
  }
  for (std::size_t k = from; k < to; ++k) wanted.push_back(&recent[k % kListed]);
  if (wanted.empty()) return {};
  std::vector<SqlValue> rowids;
  rowids.reserve(wanted.size());
  for (const ListedTrace* listed : wanted) rowids.emplace_back(listed->rowid);
  auto cursor = RowCursor::open(
      connection, fmt::format("SELECT rowid, {} FROM traces WHERE rowid IN ({})", kTraceColumns, placeholders(rowids.size())),
      rowids, kQueryRowsStep);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  const std::optional<std::size_t> rowid_at = cursor->position_of("rowid");
  for (;;) {
    auto more = cursor->next();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    const std::int64_t rowid = cursor->value(rowid_at)->as_int64().value_or(0);
    RowObject row = cursor->row();
    row.erase("rowid");
    for (ListedTrace* listed : wanted) {
      if (listed->rowid == rowid) listed->row = row;
    }
  }
  for (const ListedTrace* listed : wanted) {
    if (listed->row.empty()) {
      return std::unexpected(StoreError::sqlite(SQLITE_INTERNAL, "read listed traces", "a listed trace is gone"));
    }
  }
  return {};
}

}  // namespace

std::string with_service(std::string_view condition, std::string_view service, std::vector<SqlValue>& params) {
  if (service.empty()) return std::string(condition);
  params.emplace_back(std::string(service));
  return fmt::format("({}) AND service = ?", condition);
}

namespace detail {

// The traces' rows range by range, oldest first as the ranges and each range's ORDER BY give them,
// and the issues' counts of each range.
std::expected<std::optional<json::Object>, StoreError> summarize_walk(sqlite::Connection& connection,
                                                                      const SummaryWalk& walk,
                                                                      std::string_view condition,
                                                                      const std::vector<SqlValue>& params,
                                                                      std::uint64_t buckets) {

  // Of every matching trace only what the statistics read is kept, and whole rows only for the
  // ten longest so far and the ten newest so far, read once a range has shown which of its traces
  // those are: a row object for every trace cost more than reading the traces.
  TraceStatsBuilder stats;
  using Listed = ListedTrace;
  std::vector<Listed> slowest;  // longest first; of equal durations the older first
  std::array<Listed, kListed> recent;  // the newest at (read - 1) % kListed, and older ones before it
  std::size_t read = 0;
  IssueCalls issue_calls;
  // A range is one read transaction, so that the rows read for its lists after its statistics, and
  // its issues, are those of the same state of the store.
  auto read_range = [&](const detail::TraceRange& range) -> std::expected<void, StoreError> {
    if (auto begun = connection.execute("BEGIN", "summarize traces"); !begun) return begun;
    sqlite::RollbackGuard end_of_range(connection);
    std::vector<SqlValue> range_params = range.params;
    range_params.insert(range_params.end(), params.begin(), params.end());
    auto cursor = RowCursor::open(connection,
                                  fmt::format("SELECT rowid, {} FROM {} WHERE {} AND ({}) ORDER BY start, rowid DESC",
                                              kTraceStatsColumns, range.from, range.condition, condition),
                                  range_params, kQueryRowsStep);
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    const CursorFacts facts_of(*cursor);
    const std::optional<std::size_t> rowid_at = cursor->position_of("rowid");
    const std::size_t read_before = read;
    for (;;) {
      auto more = cursor->next();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      const TraceFacts facts = facts_of.of(*cursor);
      stats.add(facts);
      const std::int64_t rowid = cursor->value(rowid_at)->as_int64().value_or(0);
      // A later trace of equal duration never displaces an earlier one.
      if (slowest.size() < kListed || facts.duration > slowest.back().duration) {
        auto at = std::upper_bound(slowest.begin(), slowest.end(), facts.duration,
                                   [](std::int64_t d, const Listed& listed) { return d > listed.duration; });
        slowest.insert(at, Listed{rowid, facts.duration, {}});
        if (slowest.size() > kListed) slowest.pop_back();
      }
      recent[read % kListed] = Listed{rowid, facts.duration, {}};
      ++read;
    }
    if (auto rows = read_listed_rows(connection, slowest, recent, read - std::min(read - read_before, kListed), read);
        !rows) {
      return rows;
    }

    auto counts = prepare_bound(connection,
                                fmt::format("SELECT issue_traces.fingerprint, COUNT(issue_traces.trace_id) FROM {} "
                                            "CROSS JOIN issue_traces ON issue_traces.trace_id = traces.id WHERE {} "
                                            "AND ({}) GROUP BY issue_traces.fingerprint",
                                            range.from, range.condition, condition),
                                range_params, "count issue traces");
    if (!counts) return std::unexpected(std::move(counts.error()));
    if (auto added = issue_calls.add(*counts); !added) return added;
    return connection.execute("COMMIT", "summarize traces");
  };
  if (auto done = walk(read_range); !done) return std::unexpected(std::move(done.error()));
  if (stats.empty()) return std::optional<json::Object>();
  auto issues = std::move(issue_calls).rows(connection);
  if (!issues) return std::unexpected(std::move(issues.error()));

  json::Object summary = std::move(stats).finish(buckets, std::nullopt, std::nullopt);
  json::Array slowest_rows;
  slowest_rows.reserve(slowest.size());
  for (Listed& listed : slowest) slowest_rows.emplace_back(split_list_columns(std::move(listed.row)));
  json::Array recent_rows;
  recent_rows.reserve(std::min(read, kListed));
  for (std::size_t back = 1; back <= std::min(read, kListed); ++back) {
    recent_rows.emplace_back(split_list_columns(std::move(recent[(read - back) % kListed].row)));
  }

  summary.set("issues", json::Array(std::make_move_iterator(issues->begin()), std::make_move_iterator(issues->end())));
  summary.set("recent", std::move(recent_rows));
  summary.set("slowest", std::move(slowest_rows));
  return std::optional<json::Object>(std::move(summary));
}

}  // namespace detail

std::expected<std::optional<json::Object>, StoreError> summarize_traces(const std::filesystem::path& store,
                                                                        std::string_view condition,
                                                                        std::vector<SqlValue> params,
                                                                        std::uint64_t buckets) {
  auto connection = open_reader(store);
  if (!connection) return std::unexpected(std::move(connection.error()));
  return detail::summarize_walk(
      *connection,
      [&](const detail::TraceRangeRead& each) {
        return detail::for_each_ordered_range(*connection, {}, std::nullopt, condition, params, each);
      },
      condition, params, buckets);
}

std::expected<std::optional<json::Object>, StoreError> search_summary(const StoreReader& reader,
                                                                      std::string_view search,
                                                                      std::uint64_t buckets) {
  const std::int64_t before = now_micros();
  auto clause = build_where(search, kTracesSearch);
  if (!clause) return std::unexpected(std::move(clause.error()));
  const detail::StartBounds bounds = detail::search_start_bounds(search, before, now_micros());
  auto connection = open_reader(reader);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto kinds = detail::searched_kinds(*connection, search, kTracesSearch);
  if (!kinds) return std::unexpected(std::move(kinds.error()));
  auto summary = detail::summarize_walk(
      *connection,
      [&](const detail::TraceRangeRead& each) {
        return detail::for_each_ordered_range(*connection, bounds, *kinds, clause->sql, clause->params, each);
      },
      clause->sql, clause->params, buckets);
  if (!summary || !summary->has_value()) return summary;
  json::Object answer;
  answer.set("query", search);
  add_members(answer, std::move(**summary));
  return std::optional<json::Object>(std::move(answer));
}

std::expected<std::optional<json::Object>, StoreError> endpoint_detail(const StoreReader& reader,
                                                                       std::string_view method,
                                                                       std::string_view route,
                                                                       std::string_view service,
                                                                       std::uint64_t buckets) {
  std::string upper = base::to_upper(method);
  std::vector<SqlValue> params = {upper, std::string(route)};
  const std::string condition = with_service("kind = 'http' AND method = ? AND route = ?", service, params);
  auto connection = open_reader(reader);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto summary = detail::summarize_walk(
      *connection,
      [&](const detail::TraceRangeRead& each) {
        return detail::for_each_kind_range(*connection, std::string("http"), {}, each);
      },
      condition, params, buckets);
  if (!summary || !summary->has_value()) return summary;
  json::Object answer;
  answer.set("method", std::move(upper));
  answer.set("route", route);
  add_members(answer, std::move(**summary));
  return std::optional<json::Object>(std::move(answer));
}

}  // namespace qb::store
