#pragma once
// Statistics over a list of trace rows: a summary (counts, duration percentiles, averages, first and
// last time seen), a time series of equal buckets between two times, and a duration histogram on a
// fixed doubling scale. The console's summaries and details, the traces overview and the issue
// detail show it; the grouped pages share its small helpers. It reads nothing from the store: the
// caller runs its query ("ORDER BY start") and hands over the rows, oldest first, or only their
// TraceFacts when it reads many.
//
//   {"histogram": [{"count", "from", "to"}, ...],
//    "series":    [{"calls", "end", "errors", "p50", "p95", "slow", "start"}, ...],
//    "summary":   {"avg_db_time", "avg_queries", "calls", "errors", "first_seen", "last_seen", "max",
//                  "p50", "p75", "p90", "p95", "p99", "slow", "with_issues"} or null}
//
// Histogram bins: [0, 100), [100, 200), [200, 400), ... [104857600, 209715200) microseconds; a
// duration below 0 or of 209715200 and more lies in no bin. Every member read from a row is taken by
// its integer value: a JSON integer within the signed 64-bit range, else 0.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "store/read/query_rows.hpp"
#include "store/read/row_cursor.hpp"

namespace qb::store {

// The columns of `traces` that trace_stats reads: a read that needs rows only for statistics
// selects these instead of kTraceColumns.
inline constexpr std::string_view kTraceStatsColumns = "start, duration, status, http_status, queries, db_time, issues";

// Half a second: a duration of at least this many microseconds is slow.
inline constexpr std::int64_t kSlowThreshold = 500000;
inline constexpr std::size_t kHistogramBins = 22;
// More buckets than any chart can draw; a larger count is lowered to this so that a wild request
// cannot make the series allocate without bound.
inline constexpr std::uint64_t kMaxSeriesBuckets = 1000;

// The integer value of a member: the member when it is a JSON integer that fits a signed 64-bit
// integer, 0 for anything else (missing, null, text, any floating-point number).
[[nodiscard]] std::int64_t integer_member(const RowObject& row, std::string_view key);
// The same of a member found (nullptr for a missing one).
[[nodiscard]] std::int64_t integer_value(const json::Value* value);

// All that the statistics read of one row, each number by its integer value.
struct TraceFacts {
  std::int64_t start = 0;
  std::int64_t duration = 0;
  std::int64_t queries = 0;
  std::int64_t db_time = 0;
  std::int64_t issues = 0;
  bool error = false;  // row_is_error
};

[[nodiscard]] TraceFacts trace_facts(const RowObject& row);

// trace_facts of each row of a cursor, its members looked up once for all rows: the reads that
// condense every matching trace keep these instead of the rows.
class CursorFacts {
 public:
  explicit CursorFacts(const RowCursor& cursor);
  // The facts of the cursor's current row.
  [[nodiscard]] TraceFacts of(const RowCursor& cursor) const;

 private:
  std::optional<std::size_t> start_, duration_, status_, http_status_, queries_, db_time_, issues_;
};

// trace_stats_of over facts handed over one at a time, oldest first, for the reads that condense
// many traces: of each trace it keeps its start and duration and whether it failed (17 bytes,
// where a TraceFacts is 48), and it sums and counts the rest as the facts come. The series is then
// made in one pass over the traces rather than one a bucket. Used by one thread.
class TraceStatsBuilder {
 public:
  void add(const TraceFacts& facts);
  [[nodiscard]] bool empty() const { return durations_.empty(); }
  // What trace_stats_of gives for the same facts in the same order.
  [[nodiscard]] json::Object finish(std::uint64_t buckets, std::optional<std::int64_t> since,
                                    std::optional<std::int64_t> until) &&;

 private:
  std::vector<std::int64_t> starts_;
  std::vector<std::int64_t> durations_;
  std::vector<bool> errors_;
  double queries_ = 0.0;  // summed as doubles in the order of the facts
  double db_time_ = 0.0;
  std::int64_t error_count_ = 0;
  std::int64_t with_issues_ = 0;
};

// The statistics object of `rows` (ascending by start; never sorted here, the first row is taken as
// the oldest and the last as the newest). The series runs from `since` (else the first row's start)
// to `until` (else the last row's start) in `buckets` equal buckets, empty ones included; rows
// outside that range count in the summary and the histogram only. With no rows and a range not
// fully given, or with until < since, the empty object: both lists empty and summary null. With no
// rows but a given range: the series of empty buckets, an empty histogram and summary null.
// Never fails. A bucket count of 0 gives an empty series; one above kMaxSeriesBuckets is lowered.
[[nodiscard]] json::Object trace_stats(std::span<const RowObject> rows, std::uint64_t buckets,
                                       std::optional<std::int64_t> since, std::optional<std::int64_t> until);
// The same statistics of the rows' facts, in the rows' order.
[[nodiscard]] json::Object trace_stats_of(std::span<const TraceFacts> facts, std::uint64_t buckets,
                                          std::optional<std::int64_t> since, std::optional<std::int64_t> until);

// Bucket i of a series starting at `since` with buckets of `width` microseconds: the rows whose
// start s lies in [since + i x width, since + (i + 1) x width), wrapping in 64 bits.
[[nodiscard]] json::Object series_bucket(std::uint64_t i, std::int64_t since, std::int64_t width,
                                         std::span<const RowObject> rows);

struct HistogramBin {
  std::int64_t from = 0;  // inclusive, microseconds
  std::int64_t to = 0;    // exclusive
  std::int64_t count = 0;
  friend bool operator==(const HistogramBin&, const HistogramBin&) = default;
};

// The 22 bins of the scale with the number of `durations` in each, before any trimming.
[[nodiscard]] std::vector<HistogramBin> histogram_bins(std::span<const std::int64_t> durations);

// The integer value of every row's duration, in row order.
[[nodiscard]] std::vector<std::int64_t> collect_durations(std::span<const RowObject> rows);

// The element at index min(n - 1, trunc(n x q)) of `sorted` (ascending, n >= 1; an empty list
// gives 0). For q = 0.5 and an even n this is the upper of the two middle elements.
[[nodiscard]] std::int64_t percentile(std::span<const std::int64_t> sorted, double q);
// The same element of `values` in any order, found without sorting them all (they are reordered):
// for the many groups of a read that wants only a percentile or two of each.
[[nodiscard]] std::int64_t unsorted_percentile(std::span<std::int64_t> values, double q);

// The row failed: its status is exactly "error", or its http_status is an integer of at least 500.
[[nodiscard]] bool row_is_error(const RowObject& row);
// The same of the two members found (nullptr for a missing one).
[[nodiscard]] bool is_error(const json::Value* status, const json::Value* http_status);

// `value` to one decimal, an exact tie going to the even digit (0.25 gives 0.2, 0.75 gives 0.8).
[[nodiscard]] double round_1(double value);

}  // namespace qb::store
