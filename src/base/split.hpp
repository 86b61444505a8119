#pragma once
// Splitting a text at a separator byte, dropping empty pieces: the store keeps lists as texts
// like ",n+1,slow-sql," and search values list alternatives as "a,b".

#include <string_view>
#include <vector>

namespace qb::base {

// The non-empty pieces between separators, in order, as views into `text`.
[[nodiscard]] inline std::vector<std::string_view> split_nonempty(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t at = text.find(separator);
    const std::string_view piece = text.substr(0, at);
    if (!piece.empty()) pieces.push_back(piece);
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

}  // namespace qb::base
