#pragma once
// The number-like values of the search language: plain numbers (status:500), durations
// (duration>200ms) and log levels (level>=warning), all read as 64-bit floats because the compiled
// filters compare them with SQLite's numeric affinity. None of these fails otherwise than by giving
// none; the compilers turn none into the message the user sees. Pure functions, any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::store {

// Any of parse_number, parse_duration and parse_level.
using ValueParser = std::optional<double> (*)(std::string_view);

// A decimal number after trimming Unicode white space at both ends: optional sign, digits with an
// optional point, optional exponent ("500", "-2.5", ".5", "1e3"). Infinity, not-a-number and values
// beyond the range of a double are not numbers.
[[nodiscard]] std::optional<double> parse_number(std::string_view text);

// Microseconds: digits with an optional fraction and a unit "us", "µs" (micro sign), "ms" or "s";
// a bare number is milliseconds ("200" and "200ms" are 200000, "1.5s" is 1500000). No white space.
[[nodiscard]] std::optional<double> parse_duration(std::string_view text);

// The level number of debug 10, info 20, warning 30, error 40, critical 50, in any letter case.
[[nodiscard]] std::optional<double> parse_level(std::string_view text);

// Every item read by `parser`, in order; none as soon as one item does not read.
[[nodiscard]] std::optional<std::vector<double>> parse_number_list(const std::vector<std::string>& items,
                                                                   ValueParser parser);

}  // namespace qb::store
