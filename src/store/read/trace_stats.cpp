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

json::Object bucket_object(std::uint64_t i, std::int64_t since, std::int64_t width, std::span<const TraceFacts> facts) {
  const std::int64_t start = wrapping_add(since, i * static_cast<std::uint64_t>(width));
  const std::int64_t end = wrapping_add(start, static_cast<std::uint64_t>(width));
  std::vector<std::int64_t> durations;
  std::int64_t errors = 0;
  for (const TraceFacts& row : facts) {
    if (row.start < start || row.start >= end) continue;
    durations.push_back(row.duration);
    if (row.error) ++errors;
  }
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

// Bins with nothing in them past the last duration are dropped, and in front of the first one all
// but one: the chart starts one step below the fastest trace and ends at the slowest.
json::Array trimmed_histogram(std::span<const std::int64_t> durations) {
  std::vector<HistogramBin> bins = histogram_bins(durations);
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

// The mean of one member of the facts, summed in their order as doubles.
double mean_of(std::span<const TraceFacts> facts, std::int64_t TraceFacts::*member) {
  double sum = 0.0;
  for (const TraceFacts& f : facts) sum += static_cast<double>(f.*member);
  return sum / static_cast<double>(facts.size());
}

json::Object summary_object(std::span<const TraceFacts> facts, std::span<const std::int64_t> sorted) {
  json::Object summary;
  summary.set("avg_db_time", round_half_even(mean_of(facts, &TraceFacts::db_time)));
  summary.set("avg_queries", round_1(mean_of(facts, &TraceFacts::queries)));
  summary.set("calls", static_cast<std::int64_t>(facts.size()));
  summary.set("errors", static_cast<std::int64_t>(
                            std::count_if(facts.begin(), facts.end(), [](const TraceFacts& f) { return f.error; })));
  summary.set("first_seen", facts.front().start);
  summary.set("last_seen", facts.back().start);
  summary.set("max", sorted.back());
  summary.set("p50", percentile(sorted, 0.5));
  summary.set("p75", percentile(sorted, 0.75));
  summary.set("p90", percentile(sorted, 0.9));
  summary.set("p95", percentile(sorted, 0.95));
  summary.set("p99", percentile(sorted, 0.99));
  summary.set("slow", count_slow(sorted));
  summary.set("with_issues", static_cast<std::int64_t>(std::count_if(
                                 facts.begin(), facts.end(), [](const TraceFacts& f) { return f.issues != 0; })));
  return summary;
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
  const std::vector<TraceFacts> facts = facts_of(rows);
  return bucket_object(i, since, width, facts);
}

json::Object trace_stats(std::span<const RowObject> rows, std::uint64_t buckets, std::optional<std::int64_t> since,
                         std::optional<std::int64_t> until) {
  return trace_stats_of(facts_of(rows), buckets, since, until);
}

json::Object trace_stats_of(std::span<const TraceFacts> facts, std::uint64_t buckets,
                            std::optional<std::int64_t> since, std::optional<std::int64_t> until) {
  if (!since) {
    if (facts.empty()) return empty_stats();
    since = facts.front().start;
  }
  if (!until) {
    if (facts.empty()) return empty_stats();
    until = facts.back().start;
  }
  if (*until < *since) return empty_stats();

  std::vector<std::int64_t> sorted;
  sorted.reserve(facts.size());
  for (const TraceFacts& f : facts) sorted.push_back(f.duration);
  std::sort(sorted.begin(), sorted.end());

  json::Array series;
  const std::uint64_t count = std::min(buckets, kMaxSeriesBuckets);
  if (count > 0) {
    // until - since fits in 64 unsigned bits even when it does not fit the signed range; the width
    // is capped there instead of overflowing, so a range of any size still gets its buckets.
    const std::uint64_t range = static_cast<std::uint64_t>(*until) - static_cast<std::uint64_t>(*since);
    const std::uint64_t quotient = range / count;
    const std::int64_t width =
        quotient >= static_cast<std::uint64_t>(kInt64Max) ? kInt64Max : static_cast<std::int64_t>(quotient) + 1;
    series.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) series.emplace_back(bucket_object(i, *since, width, facts));
  }

  json::Object stats;
  stats.set("histogram", trimmed_histogram(sorted));
  stats.set("series", std::move(series));
  stats.set("summary", facts.empty() ? json::Value() : json::Value(summary_object(facts, sorted)));
  return stats;
}

}  // namespace qb::store
