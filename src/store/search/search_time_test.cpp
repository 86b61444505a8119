/*
 * Checks how parse_time and time_bound turn text into microsecond instants, against a fixed clock
 * value and a fixed local zone. The fixture sets TZ before each of its tests and puts the old
 * setting back afterwards, so local results do not depend on the machine. Expected instants come
 * from utc(), which does not go through the zone being tested. The clock test at the end reads no
 * local time and so does without the fixture.
 */
#include "store/search/search_time.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace qb::store {
namespace {

constexpr std::int64_t kSecond = 1000000;
// The odd microseconds show that relative times subtract from the full clock value without
// rounding: "0s" must give kNow back with its 123456 intact.
constexpr std::int64_t kNow = 1791000000 * kSecond + 123456;  // 2026-10-03, with a fraction

// Microseconds of a UTC date-time.
std::int64_t utc(int y, int mo, int d, int h, int mi, int s = 0) {
  struct tm fields {};
  // struct tm counts years from 1900 and months from zero, so October 2026 is stored as 126 and 9.
  fields.tm_year = y - 1900;
  fields.tm_mon = mo - 1;
  fields.tm_mday = d;
  fields.tm_hour = h;
  fields.tm_min = mi;
  fields.tm_sec = s;
  // timegm reads the fields as UTC whatever TZ says; mktime would apply the fixture's zone and
  // shift the expected values.
  return static_cast<std::int64_t>(timegm(&fields)) * kSecond;
}

// Local times are read in a zone with daylight saving: Central European time, written as a POSIX
// rule so that the test needs no time-zone database (summer time from the last Sunday of March
// 02:00 to the last Sunday of October 03:00).
class ParseTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    // Copied before setenv runs, since setenv may invalidate the pointer getenv returned. saved_
    // stays empty when TZ was unset, which TearDown keeps apart from a TZ set to "".
    if (old != nullptr) saved_ = old;
    // POSIX offsets count westward, so CET-1 means one hour ahead of UTC.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    // localtime_r need not reread TZ by itself, so tzset makes the new zone take effect first.
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(ParseTime, ReadsEveryForm) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::int64_t> want;
  };
  // The repeated 02:30 on 25 October fits both offsets: minus two hours is 00:30 UTC, minus one is
  // 01:30 UTC, and the earlier wins. The skipped 02:30 on 29 March fits neither: 00:30 UTC shows
  // as 01:30 and 01:30 UTC as 03:30. Of the two overflow rows, the twenty-digit count fails while
  // its digits are read, the fifteen-digit one when multiplied by a day's microseconds.
  const Case cases[] = {
      // relative, from the UTC clock
      {"seconds", "90s", kNow - 90 * kSecond},
      {"minutes", "15m", kNow - 15 * 60 * kSecond},
      {"hours", "2h", kNow - 2 * 3600 * kSecond},
      {"days", "1d", kNow - 86400 * kSecond},
      {"zero is now", "0s", kNow},
      {"a count beyond 64 bits is no time", "99999999999999999999d", std::nullopt},
      {"a product beyond 64 bits is no time", "999999999999999d", std::nullopt},
      // with an offset or Z: the instant, whatever the local zone
      {"RFC 3339 with offset", "2026-10-07T13:30:00+02:00", utc(2026, 10, 7, 11, 30)},
      {"negative offset", "2026-10-07T13:30:00-05:30", utc(2026, 10, 7, 19, 0)},
      {"fraction keeps whole microseconds", "2026-10-07T13:30:00.1234567Z", utc(2026, 10, 7, 13, 30) + 123456},
      {"lower-case z", "2026-10-07T13:30:00z", utc(2026, 10, 7, 13, 30)},
      {"lower-case t in the full form", "2026-10-07t13:30:00Z", utc(2026, 10, 7, 13, 30)},
      {"space for T with Z", "2026-10-07 13:30:00Z", utc(2026, 10, 7, 13, 30)},
      {"offset without seconds", "2026-10-07T13:30+02:00", utc(2026, 10, 7, 11, 30)},
      {"offset after the hour", "2026-10-07T13+02:00", utc(2026, 10, 7, 11, 0)},
      {"Z needs seconds", "2026-10-07T13:30Z", std::nullopt},
      {"offset needs hh:mm", "2026-10-07T13:30:00+0200", std::nullopt},
      // local wall-clock times and dates (summer time in October: UTC+2; winter: UTC+1)
      {"local minutes", "2026-10-07T13:30", utc(2026, 10, 7, 11, 30)},
      {"space for T", "2026-10-07 13:30", utc(2026, 10, 7, 11, 30)},
      {"local hour", "2026-10-07T13", utc(2026, 10, 7, 11, 0)},
      {"local seconds and fraction", "2026-10-07T13:30:05.25", utc(2026, 10, 7, 11, 30, 5) + 250000},
      {"local winter time", "2026-01-15T12:00", utc(2026, 1, 15, 11, 0)},
      {"date is local midnight", "2026-10-07", utc(2026, 10, 6, 22, 0)},
      {"leap day", "2024-02-29", utc(2024, 2, 28, 23, 0)},
      {"repeated hour takes the earlier instant", "2026-10-25T02:30", utc(2026, 10, 25, 0, 30)},
      {"hour after the repeat", "2026-10-25T03:30", utc(2026, 10, 25, 2, 30)},
      {"skipped hour is no time", "2026-03-29T02:30", std::nullopt},
      {"hour after the skip", "2026-03-29T03:30", utc(2026, 3, 29, 1, 30)},
      {"lower-case t only in the full form", "2026-10-07t13:30", std::nullopt},
      // not times
      {"word", "yesterday", std::nullopt},
      {"space inside a relative time", "15 m", std::nullopt},
      {"unit spelled out", "15min", std::nullopt},
      {"empty", "", std::nullopt},
      {"no such day", "2026-02-30", std::nullopt},
      {"no such month", "2026-13-01", std::nullopt},
      {"hour 24", "2026-10-07T24:00", std::nullopt},
      {"one-digit month", "2026-1-07", std::nullopt},
      {"trailing text", "2026-10-07T13:30x", std::nullopt},
      {"point without digits", "2026-10-07T13:30:00.", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_time(c.text, kNow), c.want) << c.text;
  }
}

TEST_F(ParseTime, TimeBoundTakesTheLastTimeOfItsKey) {
  struct Case {
    const char* search;
    const char* name;
    std::optional<std::int64_t> want;
  };
  // Tokens are tried from the last backwards, so "soon" is passed over and the earlier 15m is
  // used.
  const Case cases[] = {
      {"since:1h since:15m", "since", kNow - 15 * 60 * kSecond},
      {"since:15m since:soon", "since", kNow - 15 * 60 * kSecond},
      {"since>15m", "since", std::nullopt},
      {"kind:http", "since", std::nullopt},
      {"since:1h until:5m", "until", kNow - 5 * 60 * kSecond},
      {"status>=500 since:\"2026-10-07 13:30\" slow", "since", utc(2026, 10, 7, 11, 30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.search);
    EXPECT_EQ(time_bound(c.search, kNow, c.name), c.want);
  }
}

TEST(NowMicros, FollowsTheWallClock) {
  const std::int64_t before = static_cast<std::int64_t>(time(nullptr)) * kSecond;
  const std::int64_t now = now_micros();
  EXPECT_GE(now, before);
  // time() drops the fraction, so now may already be almost a second past before; the second one
  // allows for a slow run.
  EXPECT_LT(now, before + 2 * kSecond);
}

}  // namespace
}  // namespace qb::store
