// The logs page: `logs` rows joined with the row of their trace in `traces`. Free words search the
// messages, through the FTS5 table "logs_fts" (message, logger) when the store has it.

#include <string_view>

#include "base/unicode_space.hpp"
#include "store/search/detail/code_points.hpp"
#include "store/search/key_compilers.hpp"
#include "store/search/search_values.hpp"
#include "store/search/store_page_searches.hpp"

namespace qb::store {
namespace {

// extra.order_id compares the record's attribute "extra.order_id" as text. The key comes from the
// tokenizer, which admits only [a-z0-9_.] in keys, so it cannot end the SQL string it sits in; a key
// with any other character (no caller makes one) gets a column that matches nothing.
KeyCompiler extra_compiler(std::string_view key) {
  for (char c : key) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    if (!safe) return text_compiler("NULL");
  }
  return text_compiler("CAST(json_extract(logs.attrs, '$.\"" + std::string(key) + "\"') AS TEXT)");
}

// The FTS5 query of a free text: every word, with all its double quotes removed, as a quoted prefix
// term ("connection"* "reset"*), so nothing typed can reach FTS5's query syntax. Words split at
// Unicode white space; words that are only quotes are dropped. Empty when no word is left.
std::string fts_terms(std::string_view text) {
  std::string query;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    while (pos < text.size() && !detail::white_space_at(text, pos)) pos += detail::code_point_length(text, pos);
    std::string term;
    for (char c : text.substr(start, pos - start)) {
      // FTS5 reads its query only up to a NUL ("unterminated string"); its tokenizer splits words at
      // control characters anyway, so a NUL becomes a blank inside the quoted phrase.
      if (c == '\0') {
        term += ' ';
      } else if (c != '"') {
        term += c;
      }
    }
    if (!term.empty()) {
      if (!query.empty()) query += ' ';
      query += '"' + term + "\"*";
    }
    while (pos < text.size() && detail::white_space_at(text, pos)) pos += detail::code_point_length(text, pos);
  }
  return query;
}

Clause logs_like_text(std::string_view text) {
  return Clause{"logs.message LIKE ? ESCAPE '\\'", {contains_pattern(text)}};
}

// With no term left (the free text was only quotes) there is no condition at all: an empty MATCH
// is an FTS5 syntax error, and a search of nothing should narrow nothing.
Clause logs_fts_text(std::string_view text) {
  std::string terms = fts_terms(text);
  if (terms.empty()) return Clause{};
  return Clause{"logs.id IN (SELECT rowid FROM logs_fts WHERE logs_fts MATCH ?)", {std::move(terms)}};
}

PageSearch build_logs_search(bool full_text) {
  return build_page_search("logs",
                           {{"level", "logs.level_no"},
                            {"logger", "logs.logger"},
                            {"trace", "logs.trace_id"},
                            {"route", "traces.route"},
                            {"path", "traces.path"},
                            {"user", "traces.user_id"},
                            {"service", "traces.service"},
                            {"since", "logs.time"},
                            {"until", "logs.time"}},
                           full_text ? TextCompiler(logs_fts_text) : TextCompiler(logs_like_text), {},
                           {{"extra.*", extra_compiler}});
}

PageSearch build_logs_search_full_text() { return build_logs_search(true); }
PageSearch build_logs_search_like() { return build_logs_search(false); }

constinit const KeptPageSearch kLogsSearchFullText{build_logs_search_full_text};
constinit const KeptPageSearch kLogsSearchLike{build_logs_search_like};

}  // namespace

const PageSearch& logs_search(bool full_text) { return full_text ? kLogsSearchFullText.get() : kLogsSearchLike.get(); }

}  // namespace qb::store
