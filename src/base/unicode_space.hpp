#pragma once
// Trimming by the Unicode White_Space property, for values a person typed into the environment
// (a key pasted with a trailing newline or a no-break space must still work).

#include <string_view>

namespace qb::base {

// Whether the code point has the Unicode White_Space property (a fixed set of 25).
[[nodiscard]] bool is_white_space(char32_t c);

// `text` without White_Space code points at either end. `text` must be valid UTF-8; the result is
// a view into it.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

}  // namespace qb::base
