#pragma once
// Times in search texts (since:15m, until:2026-10-07T13:30) and the clock they count from. Times are
// signed 64-bit microseconds since the Unix epoch, like the store's `start` and `time` columns.
//
// Relative times count back from the UTC clock, and date-times with "Z" or an offset name their
// instant; only date-times without an offset and plain dates are read in the local time zone (the
// C library's, from TZ), so parse_time may give a different instant for the same text on two
// machines. Thread-safe as long as nobody changes TZ while a time is read.

#include <cstdint>
#include <optional>
#include <string_view>

namespace qb::store {

// The UTC wall clock in whole microseconds since the epoch.
[[nodiscard]] std::int64_t now_micros();

// The instant `text` names, or none. In this order:
//   15m, 2h, 1d, 90s        now minus that many seconds, minutes, hours or days (ASCII digits);
//   2026-10-07T13:30:00Z    RFC 3339 with "Z" or "+02:00" ("t" and "z" may be lower case);
//   2026-10-07T13:30+02:00  with an offset, seconds or minutes and seconds left out;
//   2026-10-07T13:30        a local wall-clock time (also T13:30:00, T13:30:00.5 and T13);
//   2026-10-07              local midnight at the start of that day.
// A space may stand for "T". Fractions keep whole microseconds (later digits are dropped). A local
// time that occurs twice (clocks going back) is the earlier instant; one that never occurs (clocks
// going forward) is none. A relative time whose instant is beyond 64 bits is none.
[[nodiscard]] std::optional<std::int64_t> parse_time(std::string_view text, std::int64_t now);

// The time range bound that a search asks for, for charts: the last token `name`:value (name is
// "since" or "until") whose value is a time. Tokens with another operator or a value that is no time
// are passed over; none when no token fits.
[[nodiscard]] std::optional<std::int64_t> time_bound(std::string_view search_text, std::int64_t now,
                                                    std::string_view name);

}  // namespace qb::store
