#pragma once
// The stack frames of one exception (or one exception of its chain) in a trace view: the
// application's own frames when there are any, the last six of them, each with its source line
// and, when the server shows values, its local variables with secret-looking ones masked.

#include <string>
#include <string_view>

#include "json/value.hpp"

namespace qb::mcp {

// Empty, or lines each starting with a line break:
//   "\n    … 3 earlier frames"
//   "\n    app/views.py:42 in list_books"
//   "\n      > return Book.objects.get(id=id)"
//   "\n      locals: id=3, token=***"
[[nodiscard]] std::string frames_text(const json::Value& frames, bool show_values);

// "name=value": "***" for a secret-looking name, else the string itself or the value's compact
// JSON, on one line of at most 80 characters.
[[nodiscard]] std::string local_text(std::string_view name, const json::Value& value);

// Whether the name, with ASCII letters lower-cased, contains "pass", "secret", "token", "key",
// "auth", "cookie", "session", "credential" or "signature" (so "monkey" counts too: a masked
// harmless value costs less than a leaked secret).
[[nodiscard]] bool is_secret_name(std::string_view name);

}  // namespace qb::mcp
