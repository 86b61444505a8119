/*
 * Builds the name of a batch file and reads the trace count back out of it; the two must agree
 * that the count is the part after the last dash.
 */
#include "sender/spool_name.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace qb::sender {

// Padding makes text order match number order: 24 digits hold any 64-bit time. The count comes
// last and unpadded, so a batch of 37 ends in "-37".
std::string spool_stem(std::uint64_t unix_nanos, std::uint64_t sequence, std::uint64_t trace_count) {
  return fmt::format("{:024}-{:010}-{}", unix_nanos, sequence, trace_count);
}

std::optional<std::uint64_t> trace_count_of(const std::filesystem::path& file) {
  const std::string stem = file.filename().stem().string();
  if (!base::is_valid_utf8(stem)) return std::nullopt;
  // Without a dash the whole stem is taken as the count, so "42.zst" gives 42; one leading '+' is
  // also accepted.
  const std::size_t dash = stem.rfind('-');
  std::string_view digits = dash == std::string::npos ? std::string_view(stem) : std::string_view(stem).substr(dash + 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t count = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently: after
    // 1844674407370955161 a digit 5 still fits, a 6 does not.
    if (count > (UINT64_MAX - digit) / 10) return std::nullopt;  // beyond 2^64 - 1
    count = count * 10 + digit;
  }
  return count;
}

}  // namespace qb::sender
