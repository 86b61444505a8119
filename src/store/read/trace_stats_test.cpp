/*
 * Checks the statistics built from trace rows by feeding small made-up row lists to trace_stats
 * and comparing the JSON that comes back, either as integers read from it or as its exact compact
 * text. The builders row, with and rows_of make ok rows and then change one member at a time;
 * int_at, summary_of and series_of take the answer apart. Where no range is passed, the first and
 * last row set it, so those lists are built oldest first. The helpers that return references point
 * into the statistics object, which has to outlive their use. The later tests call the smaller
 * functions directly and compare the one-pass series with series_bucket.
 */
#include "store/read/trace_stats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "json/writer.hpp"

namespace qb::store {
namespace {

using json::Value;

// A row as the trace queries give it: ok, no HTTP status, no queries, no issues.
RowObject row(std::int64_t start, std::int64_t duration) {
  RowObject r;
  r.set("start", start);
  r.set("duration", duration);
  r.set("status", "ok");
  // A null HTTP status is no integer, so together with the status "ok" it keeps the plain row out
  // of the error count; a test that wants a failed row has to change one of the two.
  r.set("http_status", Value());
  r.set("queries", 0);
  r.set("db_time", 0);
  r.set("issues", 0);
  return r;
}

// Takes the row by value and returns it, so calls can be nested to change several members and the
// row passed in as a variable stays as it was. The key is normally one that row() has already set,
// and the new value has to take the place of the old one.
RowObject with(RowObject r, std::string key, Value value) {
  r.set(std::move(key), std::move(value));
  return r;
}

// One row per duration, a second apart, oldest first.
std::vector<RowObject> rows_of(const std::vector<std::int64_t>& durations) {
  std::vector<RowObject> rows;
  for (std::size_t i = 0; i < durations.size(); ++i) {
    // Starts rise by 1,000,000 microseconds from 1,000,000,000, so the list meets the ascending
    // order trace_stats relies on whatever the durations are. Three rows span 1,000,000,000 to
    // 1,002,000,000.
    rows.push_back(row(1'000'000'000 + static_cast<std::int64_t>(i) * 1'000'000, durations[i]));
  }
  return rows;
}

// The element at index k is k + 1, so an expected percentile is its truncated rank plus one. An n
// below 1 gives an empty list.
std::vector<std::int64_t> one_to(std::int64_t n) {
  std::vector<std::int64_t> out;
  for (std::int64_t i = 1; i <= n; ++i) out.push_back(i);
  return out;
}

std::int64_t int_at(const json::Object& object, std::string_view key) {
  const Value* value = object.find(key);
  if (value == nullptr || !value->as_int64()) {
    // Records the failure without ending the test, so the remaining checks still run and the text
    // shows the whole object. The -1 returned is only a filler: the test has failed by then even
    // if the caller expected -1.
    ADD_FAILURE() << "no integer " << key << " in " << json::to_compact(object);
    return -1;
  }
  return *value->as_int64();
}

const json::Object& summary_of(const json::Object& stats) {
  // Static because the function returns a reference: a local object would be gone by the time the
  // caller read it.
  static const json::Object kNone;
  const Value* summary = stats.find("summary");
  if (summary == nullptr || summary->as_object() == nullptr) {
    ADD_FAILURE() << "no summary in " << json::to_compact(stats);
    return kNone;
  }
  return *summary->as_object();
}

// Needs a "series" member that is an array, which trace_stats gives even when there is nothing to
// show. A result used over several statements must come from a named object; a temporary lasts
// only to the end of its full expression, enough for a single size() or empty().
const json::Array& series_of(const json::Object& stats) { return *stats.find("series")->as_array(); }

std::string histogram_text(const json::Object& stats) { return json::to_compact(*stats.find("histogram")); }

// The rank is trunc(n x q), counted from 0. For 1 to 20, p50 is index 10, value 11; p95 is index
// 19, value 20; p99 is 19.8, cut to 19, so again 20. The rows 30, 10, 20 show that durations are
// sorted first: 3 x 0.5 cuts to index 1, which is 20 in sorted order but 10 in row order.
TEST(TraceStats, PercentilesTakeTheElementAtTruncatedRank) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> durations;
    std::int64_t p50, p75, p90, p95, p99, max;
  };
  const Case cases[] = {
      {"1 to 20", one_to(20), 11, 16, 19, 20, 20, 20},
      {"1 to 100", one_to(100), 51, 76, 91, 96, 100, 100},
      {"two values: the upper middle", {10, 30}, 30, 30, 30, 30, 30, 30},
      {"one value", {7}, 7, 7, 7, 7, 7, 7},
      {"order of the rows does not matter", {30, 10, 20}, 20, 30, 30, 30, 30, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Object stats = trace_stats(rows_of(c.durations), 40, std::nullopt, std::nullopt);
    const json::Object& summary = summary_of(stats);
    EXPECT_EQ(int_at(summary, "p50"), c.p50);
    EXPECT_EQ(int_at(summary, "p75"), c.p75);
    EXPECT_EQ(int_at(summary, "p90"), c.p90);
    EXPECT_EQ(int_at(summary, "p95"), c.p95);
    EXPECT_EQ(int_at(summary, "p99"), c.p99);
    EXPECT_EQ(int_at(summary, "max"), c.max);
  }
}

// Trimming drops the empty bins at both ends except one just before the first filled bin, and
// keeps empty bins between filled ones. 5000 lies in [3200, 6400), so only [1600, 3200) stays in
// front; 50 lies in the first bin, which has nothing before it to keep.
TEST(TraceStats, HistogramKeepsOneEmptyBinBeforeTheFirstAndNoneAfterTheLast) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> durations;
    const char* histogram;
  };
  const Case cases[] = {
      {"two bins with a gap", {150, 500},
       R"([{"count":0,"from":0,"to":100},{"count":1,"from":100,"to":200},{"count":0,"from":200,"to":400},)"
       R"({"count":1,"from":400,"to":800}])"},
      {"one empty bin in front", {5000}, R"([{"count":0,"from":1600,"to":3200},{"count":1,"from":3200,"to":6400}])"},
      {"first bin holds it", {50}, R"([{"count":1,"from":0,"to":100}])"},
      {"lower bound inclusive, upper exclusive", {0, 99, 100},
       R"([{"count":2,"from":0,"to":100},{"count":1,"from":100,"to":200}])"},
      {"last bin", {209715199},
       R"([{"count":0,"from":52428800,"to":104857600},{"count":1,"from":104857600,"to":209715200}])"},
      {"beyond the scale or negative: no bin", {209715200, -1, 300000000}, "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(histogram_text(trace_stats(rows_of(c.durations), 40, std::nullopt, std::nullopt)), c.histogram);
  }
}

TEST(TraceStats, HistogramScaleDoublesFrom100Microseconds) {
  // Calls histogram_bins directly because trace_stats would trim the empty bins. From index 1 on,
  // bin i covers 100 x 2^(i-1) up to 100 x 2^i, so bin 14 starts at 100 x 8192 = 819200 and holds
  // the 1,000,000.
  const std::vector<HistogramBin> bins = histogram_bins(std::vector<std::int64_t>{150, 150, 1'000'000});
  ASSERT_EQ(bins.size(), kHistogramBins);
  EXPECT_EQ(bins[0], (HistogramBin{0, 100, 0}));
  EXPECT_EQ(bins[1], (HistogramBin{100, 200, 2}));
  EXPECT_EQ(bins[4], (HistogramBin{800, 1600, 0}));
  EXPECT_EQ(bins[5], (HistogramBin{1600, 3200, 0}));
  EXPECT_EQ(bins[14], (HistogramBin{819200, 1638400, 1}));
  EXPECT_EQ(bins[20], (HistogramBin{52428800, 104857600, 0}));
  EXPECT_EQ(bins[21], (HistogramBin{104857600, 209715200, 0}));
  // Each bin has to start where the one before ends; a gap would lose durations and an overlap
  // would make the bin of a duration ambiguous.
  for (std::size_t i = 1; i < bins.size(); ++i) EXPECT_EQ(bins[i].from, bins[i - 1].to);
}

TEST(TraceStats, DurationsOutsideTheScaleStillCountInTheSummary) {
  const json::Object stats = trace_stats(rows_of({300'000'000, 209'715'200}), 40, std::nullopt, std::nullopt);
  EXPECT_EQ(histogram_text(stats), "[]");
  const json::Object& summary = summary_of(stats);
  EXPECT_EQ(int_at(summary, "max"), 300'000'000);
  // Two values give rank 2 x 0.5 = 1, the upper one after sorting, so the median is 300,000,000
  // and not 209,715,200.
  EXPECT_EQ(int_at(summary, "p50"), 300'000'000);
  EXPECT_EQ(int_at(summary, "slow"), 2);
}

// The width is (until - since) / buckets, truncated, plus 1. For 1000 over 40 that is 26, so the
// last bucket starts at 39 x 26 = 1014 and ends at 1040. Without the added 1 the buckets would end
// at 1000 exactly, and since ends are exclusive, a row starting at until would fall in none.
TEST(TraceStats, SeriesBucketsAreEqualAndEndPastUntil) {
  struct Case {
    const char* name;
    std::int64_t since, until;
    std::uint64_t buckets;
    std::int64_t first_end, last_start, last_end;
  };
  const Case cases[] = {
      {"40 buckets over 1000 us: width 26", 0, 1000, 40, 26, 1014, 1040},
      {"one bucket over 1000 us: width 1001", 0, 1000, 1, 1001, 0, 1001},
      {"since equals until: width 1", 5000, 5000, 3, 5001, 5002, 5003},
      {"negative times", -1000, 0, 2, -499, -499, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With no rows, the given range alone is enough to make the buckets, so the bounds can be
    // checked without any data.
    const json::Object stats = trace_stats({}, c.buckets, c.since, c.until);
    const json::Array& series = series_of(stats);
    // Has to stop the test on a mismatch, because front() and back() below are undefined on an
    // empty series.
    ASSERT_EQ(series.size(), c.buckets);
    EXPECT_EQ(int_at(*series.front().as_object(), "start"), c.since);
    EXPECT_EQ(int_at(*series.front().as_object(), "end"), c.first_end);
    EXPECT_EQ(int_at(*series.back().as_object(), "start"), c.last_start);
    EXPECT_EQ(int_at(*series.back().as_object(), "end"), c.last_end);
    for (std::size_t i = 1; i < series.size(); ++i) {
      EXPECT_EQ(int_at(*series[i].as_object(), "start"), int_at(*series[i - 1].as_object(), "end"));
    }
  }
}

TEST(TraceStats, OneRowWithoutRangeFillsTheFirstOfFortyBuckets) {
  // The single row is both first and last, so since and until are both 5000 and the width is 0 /
  // 40 + 1 = 1 microsecond. The row falls in bucket 0 and the other 39 stay empty, with null
  // percentiles rather than 0.
  const json::Object stats = trace_stats(std::vector<RowObject>{row(5000, 700)}, 40, std::nullopt, std::nullopt);
  const json::Array& series = series_of(stats);
  ASSERT_EQ(series.size(), 40u);
  EXPECT_EQ(json::to_compact(series[0]),
            R"({"calls":1,"end":5001,"errors":0,"p50":700,"p95":700,"slow":0,"start":5000})");
  EXPECT_EQ(json::to_compact(series[1]),
            R"({"calls":0,"end":5002,"errors":0,"p50":null,"p95":null,"slow":0,"start":5001})");
  EXPECT_EQ(json::to_compact(series[39]),
            R"({"calls":0,"end":5040,"errors":0,"p50":null,"p95":null,"slow":0,"start":5039})");
  // Comparing the text also fixes the number types: avg_queries is written as 0.0, a
  // floating-point number, while avg_db_time is the integer 0.
  EXPECT_EQ(json::to_compact(*stats.find("summary")),
            R"({"avg_db_time":0,"avg_queries":0.0,"calls":1,"errors":0,"first_seen":5000,"last_seen":5000,)"
            R"("max":700,"p50":700,"p75":700,"p90":700,"p95":700,"p99":700,"slow":0,"with_issues":0})");
  EXPECT_EQ(histogram_text(stats), R"([{"count":0,"from":200,"to":400},{"count":1,"from":400,"to":800}])");
}

TEST(TraceStats, BucketsCountTheirOwnRowsOnly) {
  // Starts 0, 10, 20, 30 over [0, 30] in 3 buckets of width 11: [0,11) [11,22) [22,33).
  std::vector<RowObject> rows = {row(0, 100), with(row(10, 600'000), "status", "error"), row(20, 300),
                                 with(row(30, 500'000), "http_status", 503)};
  const json::Object stats = trace_stats(rows, 3, std::nullopt, std::nullopt);
  const json::Array& series = series_of(stats);
  ASSERT_EQ(series.size(), 3u);
  // The rows at 0 and 10 share this bucket. Its two durations are 100 and 600000, and rank 2 x 0.5
  // = 1 picks the upper, so p50 and p95 are both 600000.
  EXPECT_EQ(json::to_compact(series[0]),
            R"({"calls":2,"end":11,"errors":1,"p50":600000,"p95":600000,"slow":1,"start":0})");
  EXPECT_EQ(json::to_compact(series[1]), R"({"calls":1,"end":22,"errors":0,"p50":300,"p95":300,"slow":0,"start":11})");
  EXPECT_EQ(json::to_compact(series[2]),
            R"({"calls":1,"end":33,"errors":1,"p50":500000,"p95":500000,"slow":1,"start":22})");
}

TEST(TraceStats, RowsOutsideTheRangeCountInSummaryButNotInSeries) {
  std::vector<RowObject> rows = {row(100, 1), row(2000, 2), row(5000, 3)};
  // The width is 2000 / 2 + 1 = 1001, giving [1000, 2001) and [2001, 3002). Only the row at 2000
  // lies inside; those at 100 and 5000 still set first_seen and last_seen.
  const json::Object stats = trace_stats(rows, 2, 1000, 3000);
  std::int64_t in_series = 0;
  for (const Value& bucket : series_of(stats)) in_series += int_at(*bucket.as_object(), "calls");
  EXPECT_EQ(in_series, 1);
  EXPECT_EQ(int_at(summary_of(stats), "calls"), 3);
  EXPECT_EQ(int_at(summary_of(stats), "first_seen"), 100);
  EXPECT_EQ(int_at(summary_of(stats), "last_seen"), 5000);
}

TEST(TraceStats, EmptyInputsAndReversedRanges) {
  const std::string kEmpty = R"({"histogram":[],"series":[],"summary":null})";
  EXPECT_EQ(json::to_compact(trace_stats({}, 40, std::nullopt, std::nullopt)), kEmpty);
  // One bound alone is not enough without rows, since there is no row start to fill in the other.
  EXPECT_EQ(json::to_compact(trace_stats({}, 40, std::nullopt, 5000)), kEmpty);
  EXPECT_EQ(json::to_compact(trace_stats({}, 40, 5000, std::nullopt)), kEmpty);
  // A reversed range gives the empty object even though there are two rows, so the summary is null
  // here too.
  EXPECT_EQ(json::to_compact(trace_stats(rows_of({1, 2}), 40, 1000, 999)), kEmpty);

  // The width is 9 / 2, truncated to 4, plus 1, so the two buckets are [0, 5) and [5, 10).
  const json::Object empty_range = trace_stats({}, 2, 0, 9);
  EXPECT_EQ(json::to_compact(empty_range),
            R"({"histogram":[],"series":[{"calls":0,"end":5,"errors":0,"p50":null,"p95":null,"slow":0,"start":0},)"
            R"({"calls":0,"end":10,"errors":0,"p50":null,"p95":null,"slow":0,"start":5}],"summary":null})");
}

TEST(TraceStats, SlowStartsAtHalfASecond) {
  // The threshold itself is slow and one microsecond less is not. A single bucket of width
  // 2,000,001 takes in all three rows, so the series must count the same two as the summary.
  const json::Object stats = trace_stats(rows_of({499'999, 500'000, 500'001}), 1, std::nullopt, std::nullopt);
  EXPECT_EQ(int_at(summary_of(stats), "slow"), 2);
  EXPECT_EQ(int_at(*series_of(stats)[0].as_object(), "slow"), 2);
}

TEST(TraceStats, AveragesRoundHalfToEven) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> queries;
    std::vector<std::int64_t> db_time;
    const char* avg_queries;  // as written in the answer
    std::int64_t avg_db_time;
  };
  // The number of queries is averaged to one decimal and the database time to a whole number, both
  // with ties going to the even digit. In the first case 1 / 4 = 0.25 gives 0.2 and 6 / 4 = 1.5
  // gives 2; in the second 10 / 4 = 2.5 also gives 2. The last case takes -2.5 to -2.
  const Case cases[] = {
      {"0.25 and 1.5", {0, 0, 0, 1}, {1, 2, 1, 2}, "0.2", 2},
      {"0.75 and 2.5", {0, 1, 1, 1}, {1, 4, 1, 4}, "0.8", 2},
      {"3.5 rounds up to even", {2, 2}, {3, 4}, "2.0", 4},
      {"negative mean", {-3, 0}, {-5, 0}, "-1.5", -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RowObject> rows;
    // Both lists of a case must have the same length, as one index reads from each.
    for (std::size_t i = 0; i < c.queries.size(); ++i) {
      rows.push_back(with(with(row(static_cast<std::int64_t>(i), 10), "queries", c.queries[i]), "db_time",
                          c.db_time[i]));
    }
    const json::Object stats = trace_stats(rows, 1, std::nullopt, std::nullopt);
    const json::Object& summary = summary_of(stats);
    EXPECT_EQ(json::to_compact(*summary.find("avg_queries")), c.avg_queries);
    EXPECT_EQ(int_at(summary, "avg_db_time"), c.avg_db_time);
  }
}

TEST(TraceStats, RoundOneDecimalTiesToEven) {
  struct Case {
    double in, out;
  };
  // 0.35 and 0.45 are not ties as doubles: their exact values lie below and above the half.
  const Case cases[] = {{0.25, 0.2}, {0.75, 0.8}, {0.35, 0.3}, {0.45, 0.5}, {2.0, 2.0}, {-0.25, -0.2}, {1.05, 1.1}};
  // Compares exactly, without a tolerance, so round_1 has to return the very double that the
  // decimal literal stands for.
  for (const Case& c : cases) EXPECT_EQ(round_1(c.in), c.out) << c.in;
}

TEST(TraceStats, ErrorRowsByStatusOrServerError) {
  struct Case {
    const char* name;
    Value status;
    Value http_status;
    bool error;
  };
  const Case cases[] = {
      {"status error with 200", "error", 200, true},
      {"upper-case ERROR is not error", "ERROR", Value(), false},
      {"ok with 500", "ok", 500, true},
      {"ok with 499", "ok", 499, false},
      {"http status stored as text", "ok", "500", false},
      {"status missing, 502", Value(), 502, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RowObject r = with(with(row(0, 1), "status", c.status), "http_status", c.http_status);
    EXPECT_EQ(row_is_error(r), c.error);
    // Runs the same row through the summary as well, so that the errors it counts follow the same
    // rule as row_is_error.
    EXPECT_EQ(int_at(summary_of(trace_stats(std::vector<RowObject>{r}, 1, std::nullopt, std::nullopt)), "errors"),
              c.error ? 1 : 0);
  }
}

TEST(TraceStats, MembersThatAreNotSigned64BitIntegersReadAsZero) {
  struct Case {
    const char* name;
    Value value;
    std::int64_t read;
  };
  // What counts is the kind of the JSON value, not only its size: 700.0 is a whole number but
  // stored as floating point, so it reads as 0, as does the text "700". An unsigned value is
  // accepted as long as it fits the signed range.
  const Case cases[] = {
      {"signed", Value(std::int64_t{-7}), -7},
      {"unsigned in range", Value(std::uint64_t{7}), 7},
      {"unsigned beyond the signed range", Value(std::numeric_limits<std::uint64_t>::max()), 0},
      {"whole float", Value(700.0), 0},
      {"text", Value("700"), 0},
      {"null", Value(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(integer_member(with(row(0, 0), "duration", c.value), "duration"), c.read);
  }
  // A row without the member at all reads as 0, just like one holding null.
  EXPECT_EQ(integer_member(RowObject(), "duration"), 0);
}

TEST(TraceStats, AnyNonZeroIssueCountCountsAsWithIssues) {
  std::vector<RowObject> rows = {with(row(0, 1), "issues", -1), with(row(1, 1), "issues", 0),
                                 with(row(2, 1), "issues", Value()), with(row(3, 1), "issues", 3)};
  // The -1 and the 3 count. The null reads as 0 and so does not, the same as the stored 0.
  EXPECT_EQ(int_at(summary_of(trace_stats(rows, 1, std::nullopt, std::nullopt)), "with_issues"), 2);
}

TEST(TraceStats, BucketCountsOutsideTheContractDoNotCrash) {
  const std::vector<RowObject> rows = rows_of({1, 2, 3});
  // Zero buckets must not reach the division that gives the width. The series is then empty, but
  // the summary still covers all three rows.
  EXPECT_TRUE(series_of(trace_stats(rows, 0, std::nullopt, std::nullopt)).empty());
  EXPECT_EQ(int_at(summary_of(trace_stats(rows, 0, std::nullopt, std::nullopt)), "calls"), 3);
  EXPECT_EQ(series_of(trace_stats(rows, std::numeric_limits<std::uint64_t>::max(), std::nullopt, std::nullopt)).size(),
            kMaxSeriesBuckets);

  // The widest range there is: the width saturates instead of overflowing.
  const json::Object widest = trace_stats(rows, 1, std::numeric_limits<std::int64_t>::min(),
                                          std::numeric_limits<std::int64_t>::max());
  // The range is 2^64 - 1 microseconds long, and adding 1 to that quotient would wrap to 0, so the
  // width stops at the largest signed value.
  ASSERT_EQ(series_of(widest).size(), 1u);
  EXPECT_EQ(int_at(*series_of(widest)[0].as_object(), "start"), std::numeric_limits<std::int64_t>::min());
}

// The series is made in one pass where its buckets end within the 64-bit range, and bucket by
// bucket where they wrap; either way each bucket is what series_bucket gives of all the rows.
TEST(TraceStats, EachBucketOfASeriesHoldsWhatSeriesBucketFinds) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* name;
    std::int64_t since, until;
    std::uint64_t buckets;
  };
  // The uneven case has 1007 / 7, truncated to 143, plus 1 = 144, ending at 8. In the case at the
  // end of time the width is 100 / 3 + 1 = 34, so the last bucket would end 2 past the largest
  // time and its end wraps to the smallest time plus 1.
  const Case cases[] = {
      {"forty buckets", 0, 1000, 40},
      {"negative times, an uneven width", -1000, 7, 7},
      {"a range that ends at the last time there is: the bounds wrap", kMax - 100, kMax, 3},
      {"the widest range", kMin, kMax, 5},
      {"more buckets than microseconds", 10, 12, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Times a step from the bounds, wrapping at the ends of the range.
    const auto near = [](std::int64_t t, std::int64_t step) {
      // Adds in unsigned arithmetic, where wrapping is defined; signed overflow would be undefined
      // behaviour. One step past the largest time gives the smallest.
      return static_cast<std::int64_t>(static_cast<std::uint64_t>(t) + static_cast<std::uint64_t>(step));
    };
    std::vector<RowObject> rows;
    // The midpoint halves each bound before adding, because the sum of two times near the maximum
    // would overflow. These starts are not in ascending order, which is fine here: the range is
    // passed in, so the series does not depend on which row is first or last.
    for (const std::int64_t start : {near(c.since, -1), c.since, near(c.since, 1), near(c.until, -1), c.until,
                                     near(c.until, 1), c.since / 2 + c.until / 2, std::int64_t{0}, kMin, kMax}) {
      // The mask keeps the low 16 bits, so durations are never negative even for negative starts.
      // They run from 0 to at most 65535 x 13 = 851955, which leaves room on both sides of the
      // slow threshold.
      rows.push_back(with(row(start, (start & 0xffff) * 13 % 900'000), "status", start % 3 == 0 ? "error" : "ok"));
    }
    const json::Object stats = trace_stats(rows, c.buckets, c.since, c.until);
    const json::Array& series = series_of(stats);
    ASSERT_EQ(series.size(), c.buckets);
    // Subtracts as unsigned because the widest range does not fit a signed 64-bit integer. With
    // more buckets than microseconds, 2 / 9 is 0 and the width becomes 1.
    const std::uint64_t quotient = (static_cast<std::uint64_t>(c.until) - static_cast<std::uint64_t>(c.since)) / c.buckets;
    // Repeats the width rule by hand, since series_bucket needs the width and the answer does not
    // state it. The limit is tested before adding 1, which would overflow at the maximum.
    const std::int64_t width = quotient >= static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(quotient) + 1;
    for (std::uint64_t i = 0; i < c.buckets; ++i) {
      // series_bucket looks through all the rows for one bucket, so it serves as the plain
      // reference for the series; comparing text covers bounds, counts and percentiles at once.
      EXPECT_EQ(json::to_compact(series[i]), json::to_compact(series_bucket(i, c.since, width, rows))) << "bucket " << i;
    }
  }
}

TEST(TraceStats, PercentileOfOneElementAndOfExactProducts) {
  const std::vector<std::int64_t> four = {1, 2, 3, 4};
  EXPECT_EQ(percentile(four, 0.5), 3);   // 4 x 0.5 = 2
  EXPECT_EQ(percentile(four, 0.75), 4);  // 4 x 0.75 = 3
  EXPECT_EQ(percentile(four, 0.99), 4);  // 3.96 truncates to 3
  // 1 x 0.99 truncates to index 0, the only element there is.
  EXPECT_EQ(percentile(std::vector<std::int64_t>{9}, 0.99), 9);
}

TEST(TraceStats, UnsortedPercentileIsTheSortedOne) {
  const std::vector<std::vector<std::int64_t>> lists = {
      {}, {9}, {4, 1, 3, 2}, {5, 5, 1, 5, -3, 9, 9, 0}, {7, 6, 5, 4, 3, 2, 1, 0, -1, -2, -3, 100, 100, 42}};
  for (const std::vector<std::int64_t>& list : lists) {
    std::vector<std::int64_t> sorted = list;
    std::sort(sorted.begin(), sorted.end());
    // The ends matter: q = 1.0 gives rank n, one past the last element, and must be lowered to n -
    // 1, while q = 0.0 gives the smallest. The empty list gives 0 for each q.
    for (double q : {0.0, 0.5, 0.75, 0.95, 0.99, 1.0}) {
      SCOPED_TRACE(::testing::Message() << list.size() << " values, q " << q);
      // A fresh copy for each q, since unsorted_percentile reorders what it is given; a reused
      // list would reach the next q already partly ordered and test less.
      std::vector<std::int64_t> values = list;
      EXPECT_EQ(unsorted_percentile(values, q), percentile(sorted, q));
    }
  }
}

}  // namespace
}  // namespace qb::store
