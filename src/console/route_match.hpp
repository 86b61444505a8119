#pragma once
// How a route's path pattern matches a request path: whole, undecoded, with at most one "{id}"
// segment that takes exactly one non-empty path segment.

#include <optional>
#include <string_view>

namespace qb::console {

// The raw (still percent-encoded) "{id}" segment when `path` matches `pattern` whole, an empty
// view for a pattern without one, or none.
[[nodiscard]] std::optional<std::string_view> match_route(std::string_view pattern, std::string_view path);

// Whether the pattern has an "{id}" segment: such routes are tried after the literal ones.
[[nodiscard]] bool has_segment(std::string_view pattern);

}  // namespace qb::console
