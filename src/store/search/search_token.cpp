#include "store/search/search_token.hpp"

#include <array>
#include <cstddef>

#include "base/unicode_space.hpp"
#include "base/utf8.hpp"
#include "store/search/detail/code_points.hpp"

// The scanner below is a hand-written form of the pattern
//   (?:(?<key>[a-z][a-z0-9_.]*)(?<op>>=|<=|!=|:|>|<)(?<value>"[^"]*"|\S+))|(?<text>"[^"]*"|\S+)
// searched left to right with leftmost-first alternation, including the backtracking that the
// pattern allows: after "a>=" with nothing behind it, ">=" finds no value, so ">" is tried and takes
// "=" as its value. Each position is scanned a bounded number of times, so a long text costs linear
// time; a regex engine would only add the cost of named groups.

namespace qb::store {
namespace {

bool is_key_start(char c) { return c >= 'a' && c <= 'z'; }
bool is_key_char(char c) { return is_key_start(c) || (c >= '0' && c <= '9') || c == '_' || c == '.'; }

// End of a value or free text starting at `at`: a quoted run up to its closing quote, else the run
// of non-space characters. Returns `at` when nothing matches there (the end, or a space).
std::size_t value_end(std::string_view text, std::size_t at) {
  if (at >= text.size() || detail::white_space_at(text, at)) return at;
  if (text[at] == '"') {
    std::size_t close = text.find('"', at + 1);
    if (close != std::string_view::npos) return close + 1;
  }
  std::size_t end = at;
  while (end < text.size() && !detail::white_space_at(text, end)) end += detail::code_point_length(text, end);
  return end;
}

std::string strip_quotes(std::string_view value) {
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  return std::string(value);
}

// A filter token starting at `at`, with `end` set past it; none when the filter form does not fit.
std::optional<SearchToken> filter_at(std::string_view text, std::size_t at, std::size_t& end) {
  if (!is_key_start(text[at])) return std::nullopt;
  std::size_t key_end = at + 1;
  while (key_end < text.size() && is_key_char(text[key_end])) ++key_end;
  // No backtracking into the key is needed: the characters it could give back are no operator.
  static constexpr std::array<std::string_view, 6> kOperators = {">=", "<=", "!=", ":", ">", "<"};
  for (std::string_view op : kOperators) {
    if (text.substr(key_end, op.size()) != op) continue;
    std::size_t value_at = key_end + op.size();
    std::size_t value_stop = value_end(text, value_at);
    if (value_stop == value_at) continue;  // no value after this operator: try a shorter one
    end = value_stop;
    return SearchToken{std::string(text.substr(at, key_end - at)), std::string(op),
                       strip_quotes(text.substr(value_at, value_stop - value_at))};
  }
  return std::nullopt;
}

}  // namespace

std::vector<SearchToken> tokenize(std::string_view input) {
  std::string repaired;
  if (!base::is_valid_utf8(input)) {
    repaired = base::to_valid_utf8(input);
    input = repaired;
  }
  const std::string_view text = base::trim_white_space(input);
  std::vector<SearchToken> tokens;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (detail::white_space_at(text, pos)) {
      pos += detail::code_point_length(text, pos);
      continue;
    }
    std::size_t end = pos;
    if (auto filter = filter_at(text, pos, end)) {
      tokens.push_back(std::move(*filter));
    } else {
      end = value_end(text, pos);
      tokens.push_back(SearchToken{std::nullopt, ":", strip_quotes(text.substr(pos, end - pos))});
    }
    pos = end;
  }
  return tokens;
}

}  // namespace qb::store
