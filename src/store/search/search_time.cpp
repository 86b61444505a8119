#include "store/search/search_time.hpp"

#include <time.h>

#include <array>
#include <chrono>
#include <string>

#include "base/ascii.hpp"
#include "store/search/search_token.hpp"

namespace qb::store {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1000000;

// A left-to-right reader over one date-time text; every read either consumes what it asked for or
// leaves the position where it was and says no.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool literal(char c) {
    if (!peek(c)) return false;
    ++pos_;
    return true;
  }
  // Exactly `count` ASCII digits.
  bool digits(int count, int& out) {
    if (text_.size() - pos_ < static_cast<std::size_t>(count)) return false;
    int value = 0;
    for (int k = 0; k < count; ++k) {
      char c = text_[pos_ + k];
      if (!base::is_ascii_digit(c)) return false;
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    out = value;
    return true;
  }
  // One or more digits of a fraction of a second, as whole microseconds (later digits dropped).
  bool fraction(std::int64_t& micros) {
    std::size_t start = pos_;
    std::int64_t value = 0;
    int kept = 0;
    while (pos_ < text_.size() && base::is_ascii_digit(text_[pos_])) {
      if (kept < 6) {
        value = value * 10 + (text_[pos_] - '0');
        ++kept;
      }
      ++pos_;
    }
    if (pos_ == start) return false;
    for (; kept < 6; ++kept) value *= 10;
    micros = value;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian calendar).
std::int64_t days_from_civil(int y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The local zone's offset from UTC, in seconds, at the instant `t`.
std::optional<std::int64_t> local_offset(std::int64_t t) {
  const time_t instant = static_cast<time_t>(t);
  struct tm fields {};
  if (localtime_r(&instant, &fields) == nullptr) return std::nullopt;
  return fields.tm_gmtoff;
}

// The instant of a local wall-clock time, given as seconds since the epoch read as if it were UTC.
// An instant t shows that wall time when t + offset(t) == wall. The offsets worth trying are those
// in force a day or two around it: one of them is the offset before any transition near the wall
// time and one the offset after it. Two valid instants mean the wall time repeats (the earlier
// wins); none means it was skipped.
std::optional<std::int64_t> local_to_instant(std::int64_t wall) {
  constexpr std::int64_t kTwoDays = 2 * 86400;
  std::optional<std::int64_t> best;
  for (std::int64_t probe : {wall - kTwoDays, wall, wall + kTwoDays}) {
    auto offset = local_offset(probe);
    if (!offset) continue;
    const std::int64_t candidate = wall - *offset;
    auto actual = local_offset(candidate);
    if (!actual || candidate + *actual != wall) continue;
    if (!best || candidate < *best) best = candidate;
  }
  return best;
}

// 15m, 2h, 1d, 90s. `matched` says whether the text has the relative form at all: then no other
// form is tried, even when the number is too large.
std::optional<std::int64_t> parse_relative(std::string_view text, std::int64_t now, bool& matched) {
  matched = false;
  if (text.size() < 2) return std::nullopt;
  const char unit = text.back();
  std::int64_t factor = 0;
  switch (unit) {
    case 's': factor = kMicrosPerSecond; break;
    case 'm': factor = 60 * kMicrosPerSecond; break;
    case 'h': factor = 3600 * kMicrosPerSecond; break;
    case 'd': factor = 86400 * kMicrosPerSecond; break;
    default: return std::nullopt;
  }
  const std::string_view number = text.substr(0, text.size() - 1);
  for (char c : number) {
    if (!base::is_ascii_digit(c)) return std::nullopt;
  }
  matched = true;
  std::int64_t count = 0;
  for (char c : number) {
    if (__builtin_mul_overflow(count, 10, &count) || __builtin_add_overflow(count, c - '0', &count)) {
      return std::nullopt;
    }
  }
  std::int64_t span = 0;
  std::int64_t result = 0;
  if (__builtin_mul_overflow(count, factor, &span) || __builtin_sub_overflow(now, span, &result)) {
    return std::nullopt;
  }
  return result;
}

// The absolute forms, as one reader: a date, then optionally "T", the hour, ":" minutes, ":" seconds
// and a fraction, then "Z", an offset or nothing (local time). A lower-case "t" and "Z" belong to the
// RFC 3339 form only, which has seconds and an offset; the shorter forms take neither.
std::optional<std::int64_t> parse_absolute(std::string_view text) {
  Cursor in(text);
  int year = 0, month = 0, day = 0;
  if (!in.digits(4, year) || !in.literal('-') || !in.digits(2, month) || !in.literal('-') || !in.digits(2, day)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  const std::int64_t midnight = days_from_civil(year, month, day) * 86400;
  if (in.at_end()) {
    auto instant = local_to_instant(midnight);
    if (!instant) return std::nullopt;
    return *instant * kMicrosPerSecond;
  }

  const bool lower_t = in.peek('t');
  if (!in.literal('T') && !in.literal('t')) return std::nullopt;
  int hour = 0, minute = 0, second = 0;
  std::int64_t micros = 0;
  bool has_seconds = false;
  if (!in.digits(2, hour) || hour > 23) return std::nullopt;
  if (in.literal(':')) {
    if (!in.digits(2, minute) || minute > 59) return std::nullopt;
    if (in.literal(':')) {
      if (!in.digits(2, second) || second > 59) return std::nullopt;
      has_seconds = true;
      if (in.literal('.') && !in.fraction(micros)) return std::nullopt;
    }
  }
  const std::int64_t wall = midnight + hour * 3600 + minute * 60 + second;

  if (in.at_end()) {  // a local wall-clock time
    if (lower_t) return std::nullopt;
    auto instant = local_to_instant(wall);
    if (!instant) return std::nullopt;
    return *instant * kMicrosPerSecond + micros;
  }
  std::int64_t offset = 0;
  if (in.literal('Z') || in.literal('z')) {
    if (!has_seconds) return std::nullopt;  // "Z" only in the full RFC 3339 form
  } else {
    const bool negative = in.peek('-');
    if (!in.literal('+') && !in.literal('-')) return std::nullopt;
    int off_hours = 0, off_minutes = 0;
    if (!in.digits(2, off_hours) || off_hours > 23 || !in.literal(':') || !in.digits(2, off_minutes) ||
        off_minutes > 59) {
      return std::nullopt;
    }
    offset = (off_hours * 3600 + off_minutes * 60) * (negative ? -1 : 1);
    if (lower_t && !has_seconds) return std::nullopt;
  }
  if (!in.at_end()) return std::nullopt;
  return (wall - offset) * kMicrosPerSecond + micros;
}

}  // namespace

std::int64_t now_micros() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::floor<std::chrono::microseconds>(since_epoch).count();
}

std::optional<std::int64_t> parse_time(std::string_view text, std::int64_t now) {
  bool relative = false;
  auto instant = parse_relative(text, now, relative);
  if (relative) return instant;
  // A space stands for "T" (2026-10-07 13:30); any other space makes the text no time.
  std::string copy(text);
  for (char& c : copy) {
    if (c == ' ') c = 'T';
  }
  return parse_absolute(copy);
}

std::optional<std::int64_t> time_bound(std::string_view search_text, std::int64_t now, std::string_view name) {
  const std::vector<SearchToken> tokens = tokenize(search_text);
  for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
    if (!it->key || *it->key != name || it->op != ":") continue;
    if (auto instant = parse_time(it->value, now)) return instant;
  }
  return std::nullopt;
}

}  // namespace qb::store
