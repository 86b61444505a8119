#pragma once
// Compiles one of the mapping's own fixed regular expressions. They are constants of the program,
// so a pattern that does not compile is a bug in the calling file: it is reported and the process
// aborts, on the first use, in every test run.

#include <string_view>

#include "base/regex.hpp"

namespace qb::analysis::otel {

[[nodiscard]] base::Regex compile_fixed(std::string_view pattern);

}  // namespace qb::analysis::otel
