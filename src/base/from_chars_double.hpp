#pragma once
// std::from_chars for doubles (correctly rounded, locale-free) where the standard library has it.
// libc++ 16, which the fuzz build uses, lacks it; there strtod stands in. The agent never sets a
// locale, so strtod reads in the "C" locale, and for the valid JSON numbers the reader hands it the
// outcomes are the same: the value, or result_out_of_range (value untouched) on overflow and underflow.

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>
#include <system_error>

namespace qb::base {

inline std::from_chars_result from_chars_double(const char* first, const char* last, double& out) {
#if defined(_LIBCPP_VERSION)
  const std::string text(first, last);
  char* end = nullptr;
  errno = 0;
  const double d = std::strtod(text.c_str(), &end);
  std::from_chars_result result{first + (end - text.c_str()), std::errc()};
  if (errno == ERANGE) {
    result.ec = std::errc::result_out_of_range;
    return result;
  }
  out = d;
  return result;
#else
  return std::from_chars(first, last, out);
#endif
}

}  // namespace qb::base
