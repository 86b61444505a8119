/*
 * Splits a raw query at its separators first and decodes each piece afterwards, so an encoded
 * "%26" or "%3D" stays part of a name or value. Lookups then work on the decoded names.
 */
#include "console/query_map.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace qb::console {
namespace {

// UTF-8 is checked after percent-decoding because one character may arrive as several escapes, as
// "%C3%A9" does.
std::string decode_text(std::string_view text) { return base::to_valid_utf8(percent_decode(text, true)); }

}  // namespace

std::string percent_decode(std::string_view text, bool plus_is_blank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must lie inside the text: for a "%2" at the end, i + 2 equals the size and the
    // percent sign is copied as it is.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = base::hex_digit_value(text[i + 1]);
      const int lo = base::hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, the slash. Decoded bytes are not read again, so "%2541"
        // gives "%41".
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_blank && c == '+' ? ' ' : c);
  }
  return out;
}

QueryMap read_query(std::string_view query) {
  QueryMap map;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    std::string name = decode_text(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string{} : decode_text(pair.substr(eq + 1));
    map.insert_or_assign(std::move(name), std::move(value));
  }
  return map;
}

std::optional<std::string_view> query_value(const QueryMap& query, std::string_view name) {
  const auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  // The view points into the map, so it must not outlive the map or a change to this entry.
  return std::string_view(it->second);
}

}  // namespace qb::console
