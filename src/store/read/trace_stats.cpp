#include "store/read/trace_stats.hpp"

#include "base/from_chars_double.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace qb::store {
namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

std::size_t percentile_index(std::size_t n, double q) {
  const double product = static_cast<double>(n) * q;
  // A negative or NaN product means index 0; a huge one is capped by the last index below.
  const std::size_t index = product >= 1.0 ? static_cast<std::size_t>(std::min(product, 1.8e19)) : 0;
  return std::min(n - 1, index);
}

std::vector<TraceFacts> facts_of(std::span<const RowObject> rows) {
  std::vector<TraceFacts> facts;
  facts.reserve(rows.size());
  for (const RowObject& row : rows) facts.push_back(trace_facts(row));
  return facts;
}

json::Object empty_stats() {
  json::Object stats;
  stats.set("histogram", json::Array{});
  stats.set("series", json::Array{});
  stats.set("summary", json::Value());
  return stats;
}

std::int64_t count_slow(std::span<const std::int64_t> durations) {
  return std::count_if(durations.begin(), durations.end(), [](std::int64_t d) { return d >= kSlowThreshold; });
}

// Times wrap rather than overflow: a series far past the end of the 64-bit range is meaningless but
// must not be undefined behaviour.
std::int64_t wrapping_add(std::int64_t a, std::uint64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + b);
}

// The bucket object of a bucket's durations and error count.
json::Object bucket_of(std::int64_t start, std::int64_t end, std::span<std::int64_t> durations, std::int64_t errors) {
  json::Object bucket;
  bucket.set("calls", static_cast<std::int64_t>(durations.size()));
  bucket.set("end", end);
  bucket.set("errors", errors);
  bucket.set("p50", durations.empty() ? json::Value() : json::Value(unsorted_percentile(durations, 0.5)));
  bucket.set("p95", durations.empty() ? json::Value() : json::Value(unsorted_percentile(durations, 0.95)));
  bucket.set("slow", count_slow(durations));
  bucket.set("start", start);
  return bucket;
}

// Bucket i of a series: the traces whose start s lies in [since + i x width, since + (i + 1) x
// width), the bounds wrapping in 64 bits.
json::Object bucket_object(std::uint64_t i, std::int64_t since, std::int64_t width,
                           std::span<const std::int64_t> starts, std::span<const std::int64_t> durations,
                           const std::vector<bool>& errors) {
  const std::int64_t start = wrapping_add(since, i * static_cast<std::uint64_t>(width));
  const std::int64_t end = wrapping_add(start, static_cast<std::uint64_t>(width));
  std::vector<std::int64_t> in_bucket;
  std::int64_t error_count = 0;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    if (starts[k] < start || starts[k] >= end) continue;
    in_bucket.push_back(durations[k]);
    if (errors[k]) ++error_count;
  }
  return bucket_of(start, end, in_bucket, error_count);
}

// The `count` buckets of a series. When the last bucket ends within the 64-bit range (any series
// of real times) each trace's bucket is found by a division, in one pass; past it, where the
// bounds wrap, each bucket looks at every trace.
json::Array series_of(std::uint64_t count, std::int64_t since, std::int64_t width,
                      std::span<const std::int64_t> starts, std::span<const std::int64_t> durations,
                      const std::vector<bool>& errors) {
  json::Array series;
  series.reserve(count);
  std::int64_t span = 0;
  std::int64_t last_end = 0;
  if (count > static_cast<std::uint64_t>(kInt64Max) ||
      __builtin_mul_overflow(static_cast<std::int64_t>(count), width, &span) ||
      __builtin_add_overflow(since, span, &last_end)) {
    for (std::uint64_t i = 0; i < count; ++i) series.emplace_back(bucket_object(i, since, width, starts, durations, errors));
    return series;
  }
  std::vector<std::vector<std::int64_t>> in_bucket(count);
  std::vector<std::int64_t> error_counts(count, 0);
  for (std::size_t k = 0; k < starts.size(); ++k) {
    if (starts[k] < since || starts[k] >= last_end) continue;
    const std::uint64_t i = (static_cast<std::uint64_t>(starts[k]) - static_cast<std::uint64_t>(since)) /
                            static_cast<std::uint64_t>(width);
    in_bucket[i].push_back(durations[k]);
    if (errors[k]) ++error_counts[i];
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::int64_t start = since + static_cast<std::int64_t>(i) * width;
    series.emplace_back(bucket_of(start, start + width, in_bucket[i], error_counts[i]));
  }
  return series;
}

// Bins with nothing in them past the last duration are dropped, and in front of the first one all
// but one: the chart starts one step below the fastest trace and ends at the slowest. The durations
// are sorted, so each bin is counted by two binary searches.
json::Array trimmed_histogram(std::span<const std::int64_t> sorted) {
  std::vector<HistogramBin> bins;
  bins.reserve(kHistogramBins);
  std::int64_t from = 0;
  for (std::size_t k = 0; k < kHistogramBins; ++k) {
    const std::int64_t to = std::int64_t{100} << k;
    bins.push_back({from, to,
                    std::lower_bound(sorted.begin(), sorted.end(), to) - std::lower_bound(sorted.begin(), sorted.end(), from)});
    from = to;
  }
  while (!bins.empty() && bins.back().count == 0) bins.pop_back();
  std::size_t first = 0;
  while (bins.size() - first > 1 && bins[first].count == 0 && bins[first + 1].count == 0) ++first;
  json::Array out;
  out.reserve(bins.size() - first);
  for (std::size_t i = first; i < bins.size(); ++i) {
    json::Object bin;
    bin.set("count", bins[i].count);
    bin.set("from", bins[i].from);
    bin.set("to", bins[i].to);
    out.emplace_back(std::move(bin));
  }
  return out;
}

// Nearest integer with ties to the even one, saturating at the ends of the signed 64-bit range.
// Done by hand so that it does not depend on the floating-point rounding mode.
std::int64_t round_half_even(double value) {
  double rounded = std::round(value);  // ties away from zero
  if (std::fabs(value - std::trunc(value)) == 0.5 && std::fmod(rounded, 2.0) != 0.0) {
    rounded -= std::copysign(1.0, value);
  }
  if (!(rounded < 9223372036854775808.0)) return kInt64Max;  // also NaN, which a mean of integers never is
  if (rounded < -9223372036854775808.0) return kInt64Min;
  return static_cast<std::int64_t>(rounded);
}

}  // namespace

std::int64_t integer_value(const json::Value* value) {
  return value != nullptr ? value->as_int64().value_or(0) : 0;
}

std::int64_t integer_member(const RowObject& row, std::string_view key) { return integer_value(row.find(key)); }

TraceFacts trace_facts(const RowObject& row) {
  return {integer_member(row, "start"), integer_member(row, "duration"), integer_member(row, "queries"),
          integer_member(row, "db_time"), integer_member(row, "issues"), row_is_error(row)};
}

CursorFacts::CursorFacts(const RowCursor& cursor)
    : start_(cursor.position_of("start")),
      duration_(cursor.position_of("duration")),
      status_(cursor.position_of("status")),
      http_status_(cursor.position_of("http_status")),
      queries_(cursor.position_of("queries")),
      db_time_(cursor.position_of("db_time")),
      issues_(cursor.position_of("issues")) {}

TraceFacts CursorFacts::of(const RowCursor& cursor) const {
  return {integer_value(cursor.value(start_)),   integer_value(cursor.value(duration_)),
          integer_value(cursor.value(queries_)), integer_value(cursor.value(db_time_)),
          integer_value(cursor.value(issues_)),  is_error(cursor.value(status_), cursor.value(http_status_))};
}

std::vector<std::int64_t> collect_durations(std::span<const RowObject> rows) {
  std::vector<std::int64_t> durations;
  durations.reserve(rows.size());
  for (const RowObject& row : rows) durations.push_back(integer_member(row, "duration"));
  return durations;
}

std::int64_t percentile(std::span<const std::int64_t> sorted, double q) {
  if (sorted.empty()) return 0;
  return sorted[percentile_index(sorted.size(), q)];
}

std::int64_t unsorted_percentile(std::span<std::int64_t> values, double q) {
  if (values.empty()) return 0;
  const auto at = values.begin() + static_cast<std::ptrdiff_t>(percentile_index(values.size(), q));
  std::nth_element(values.begin(), at, values.end());
  return *at;
}

bool is_error(const json::Value* status, const json::Value* http_status) {
  if (status != nullptr) {
    if (const std::string* text = status->as_string(); text != nullptr && *text == "error") return true;
  }
  return integer_value(http_status) >= 500;
}

bool row_is_error(const RowObject& row) { return is_error(row.find("status"), row.find("http_status")); }

double round_1(double value) {
  if (!std::isfinite(value)) return value;
  // to_chars writes the double's exact value rounded to one decimal, ties to even; from_chars reads
  // the text back to the nearest double. The buffer holds the longest fixed text of a double.
  std::array<char, 400> text{};
  auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed, 1);
  if (ec != std::errc()) return value;
  double back = value;
  (void)base::from_chars_double(text.data(), end, back);
  return back;
}

std::vector<HistogramBin> histogram_bins(std::span<const std::int64_t> durations) {
  std::vector<HistogramBin> bins;
  bins.reserve(kHistogramBins);
  std::int64_t from = 0;
  for (std::size_t k = 0; k < kHistogramBins; ++k) {
    const std::int64_t to = std::int64_t{100} << k;
    const std::int64_t count =
        std::count_if(durations.begin(), durations.end(), [&](std::int64_t d) { return from <= d && d < to; });
    bins.push_back({from, to, count});
    from = to;
  }
  return bins;
}

json::Object series_bucket(std::uint64_t i, std::int64_t since, std::int64_t width, std::span<const RowObject> rows) {
  std::vector<std::int64_t> starts;
  std::vector<std::int64_t> durations;
  std::vector<bool> errors;
  for (const TraceFacts& facts : facts_of(rows)) {
    starts.push_back(facts.start);
    durations.push_back(facts.duration);
    errors.push_back(facts.error);
  }
  return bucket_object(i, since, width, starts, durations, errors);
}

json::Object trace_stats(std::span<const RowObject> rows, std::uint64_t buckets, std::optional<std::int64_t> since,
                         std::optional<std::int64_t> until) {
  return trace_stats_of(facts_of(rows), buckets, since, until);
}

json::Object trace_stats_of(std::span<const TraceFacts> facts, std::uint64_t buckets,
                            std::optional<std::int64_t> since, std::optional<std::int64_t> until) {
  TraceStatsBuilder builder;
  for (const TraceFacts& f : facts) builder.add(f);
  return std::move(builder).finish(buckets, since, until);
}

void TraceStatsBuilder::add(const TraceFacts& facts) {
  starts_.push_back(facts.start);
  durations_.push_back(facts.duration);
  errors_.push_back(facts.error);
  queries_ += static_cast<double>(facts.queries);
  db_time_ += static_cast<double>(facts.db_time);
  if (facts.error) ++error_count_;
  if (facts.issues != 0) ++with_issues_;
}

json::Object TraceStatsBuilder::finish(std::uint64_t buckets, std::optional<std::int64_t> since,
                                       std::optional<std::int64_t> until) && {
  if (!since) {
    if (starts_.empty()) return empty_stats();
    since = starts_.front();
  }
  if (!until) {
    if (starts_.empty()) return empty_stats();
    until = starts_.back();
  }
  if (*until < *since) return empty_stats();

  json::Array series;
  const std::uint64_t count = std::min(buckets, kMaxSeriesBuckets);
  if (count > 0) {
    // until - since fits in 64 unsigned bits even when it does not fit the signed range; the width
    // is capped there instead of overflowing, so a range of any size still gets its buckets.
    const std::uint64_t range = static_cast<std::uint64_t>(*until) - static_cast<std::uint64_t>(*since);
    const std::uint64_t quotient = range / count;
    const std::int64_t width =
        quotient >= static_cast<std::uint64_t>(kInt64Max) ? kInt64Max : static_cast<std::int64_t>(quotient) + 1;
    series = series_of(count, *since, width, starts_, durations_, errors_);
  }

  // The durations are sorted in place once the series has paired them with their starts.
  std::vector<std::int64_t>& sorted = durations_;
  std::sort(sorted.begin(), sorted.end());
  json::Object stats;
  stats.set("histogram", trimmed_histogram(sorted));
  stats.set("series", std::move(series));
  if (sorted.empty()) {
    stats.set("summary", json::Value());
    return stats;
  }
  const double n = static_cast<double>(sorted.size());
  json::Object summary;
  summary.set("avg_db_time", round_half_even(db_time_ / n));
  summary.set("avg_queries", round_1(queries_ / n));
  summary.set("calls", static_cast<std::int64_t>(sorted.size()));
  summary.set("errors", error_count_);
  summary.set("first_seen", starts_.front());
  summary.set("last_seen", starts_.back());
  summary.set("max", sorted.back());
  summary.set("p50", percentile(sorted, 0.5));
  summary.set("p75", percentile(sorted, 0.75));
  summary.set("p90", percentile(sorted, 0.9));
  summary.set("p95", percentile(sorted, 0.95));
  summary.set("p99", percentile(sorted, 0.99));
  summary.set("slow", count_slow(sorted));
  summary.set("with_issues", with_issues_);
  stats.set("summary", std::move(summary));
  return stats;
}

}  // namespace qb::store
