/*
 * Cuts the pattern at its "{id}" marker and compares the text on either side with the two ends of
 * the path. The view returned for a segment points into the caller's path.
 */
#include "console/route_match.hpp"

namespace qb::console {
namespace {

constexpr std::string_view kIdSegment = "{id}";

}  // namespace

bool has_segment(std::string_view pattern) { return pattern.find(kIdSegment) != std::string_view::npos; }

std::optional<std::string_view> match_route(std::string_view pattern, std::string_view path) {
  const std::size_t at = pattern.find(kIdSegment);
  if (at == std::string_view::npos) {
    if (pattern == path) return std::string_view{};
    return std::nullopt;
  }
  const std::string_view head = pattern.substr(0, at);
  const std::string_view tail = pattern.substr(at + kIdSegment.size());
  // The strict bound keeps head and tail from overlapping and leaves at least one character
  // between them: "/api/traces/{id}/related" has 12 and 8, so a path needs 21 or more.
  if (path.size() <= head.size() + tail.size() || !path.starts_with(head) || !path.ends_with(tail)) {
    return std::nullopt;
  }
  const std::string_view segment = path.substr(head.size(), path.size() - head.size() - tail.size());
  if (segment.find('/') != std::string_view::npos) return std::nullopt;
  return segment;
}

}  // namespace qb::console
