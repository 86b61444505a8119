/*
 * Unwraps the result of a regex compile, so callers receive a ready base::Regex and need no error
 * path.
 */
#include "analysis/otel/fixed_pattern.hpp"

#include <cstdio>
#include <cstdlib>

namespace qb::analysis::otel {

base::Regex compile_fixed(std::string_view pattern) {
  auto regex = base::Regex::compile(pattern);
  if (!regex) {
    // The precision bounds the print because a string_view need not end in a null byte.
    std::fprintf(stderr, "quillbrook-agent: fixed pattern %.*s does not compile: %s\n",
                 static_cast<int>(pattern.size()), pattern.data(), regex.error().message.c_str());
    std::abort();
  }
  return std::move(*regex);
}

}  // namespace qb::analysis::otel
