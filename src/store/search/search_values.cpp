#include "store/search/search_values.hpp"

#include "base/split.hpp"

namespace qb::store {

std::string quote_value(std::string_view text) {
  const bool apostrophe = text.find('\'') != std::string_view::npos;
  const bool double_quote = text.find('"') != std::string_view::npos;
  const char quote = (apostrophe && !double_quote) ? '"' : '\'';
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  for (char c : text) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c == quote) out += '\\';
        out += c;
    }
  }
  out += quote;
  return out;
}

std::vector<std::string> split_values(const SearchToken& token) {
  std::vector<std::string> items;
  for (std::string_view piece : base::split_nonempty(token.value, ',')) items.emplace_back(piece);
  if (items.empty()) items.push_back(token.value);
  return items;
}

std::string glob_to_like(std::string_view text) {
  // Escaping the escape character first keeps the escapes added after it single.
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '%': out += "\\%"; break;
      case '_': out += "\\_"; break;
      case '*': out += '%'; break;
      // SQLite's LIKE reads its pattern only up to a NUL, so "a<NUL>b" would search for "a" alone.
      // A NUL is read as a blank instead, as the log search's full-text terms read it.
      case '\0': out += ' '; break;
      default: out += c;
    }
  }
  return out;
}

std::string contains_pattern(std::string_view text) {
  std::string out = "%";
  out += glob_to_like(text);
  out += '%';
  return out;
}

}  // namespace qb::store
