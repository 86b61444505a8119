#include "analysis/otel/sql_text.hpp"

#include <optional>

#include "analysis/attrs.hpp"
#include "analysis/patterns.hpp"
#include "analysis/patterns.hpp"
#include "base/regex.hpp"
#include "base/unicode_case.hpp"

namespace qb::analysis::otel {
namespace {

// Function-local statics: compiled once on first use, thread-safe, then only read.
//
// The repetition is possessive (*+): each placeholder ends where the next ", " or ")" begins, so
// giving back repetitions can never help the match, and a plain * makes the engine keep one
// backtracking point per placeholder, which runs out of stack at a few thousand of them (ORMs
// write IN lists of ten thousand ids) and leaves such a list unfolded.
const base::Regex& in_list() {
  static const base::Regex regex = patterns::compile_fixed(R"((?i)\bIN \((?:%s|\?|\$\d+)(?:, ?(?:%s|\?|\$\d+))*+\))");
  return regex;
}

const base::Regex& select_count() {
  static const base::Regex regex = patterns::compile_fixed(R"((?i)^\s*SELECT\s+COUNT\()");
  return regex;
}

// The first table: keyword, white space, an optional opening quote or bracket, then the name of
// word characters and dots. \K starts the reported match at the name, so the match is the name.
const base::Regex& table_name() {
  static const base::Regex regex = patterns::compile_fixed(R"((?i)\b(?:FROM|INTO|UPDATE|JOIN)\s+[`"\[]?\K[\w.]+)");
  return regex;
}

// In ASCII text the pattern's \s is exactly these bytes.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Statements are nearly always ASCII, and a loop over the bytes costs a fraction of a regex
// replace; any other text takes the pattern, which knows Unicode's spaces.
std::optional<std::string> collapse_ascii_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // A word is copied whole; a run of space after it becomes one space (trimmed later when last).
    std::size_t end = i;
    for (; end < text.size() && !is_ascii_space(text[end]); ++end) {
      if (static_cast<unsigned char>(text[end]) >= 0x80) return std::nullopt;
    }
    out.append(text.data() + i, end - i);
    if (end == text.size()) break;
    out.push_back(' ');
    while (end < text.size() && is_ascii_space(text[end])) ++end;
    i = end;
  }
  return out;
}

}  // namespace

std::string collapse_space(std::string_view text) {
  std::optional<std::string> collapsed = collapse_ascii_space(text);
  if (!collapsed) collapsed = patterns::space_run().replace_all(text, " ");
  return std::string(trim(*collapsed));
}

std::string sql_fingerprint(std::string_view statement) {
  return sql_fingerprint_of_collapsed(collapse_space(statement));
}

std::string sql_fingerprint_of_collapsed(std::string_view collapsed) {
  return in_list().replace_all(collapsed, "IN (...)");
}

std::string sql_span_name(std::string_view collapsed) {
  std::string name;
  if (select_count().search(collapsed)) {
    name = "SELECT COUNT";
  } else {
    const std::string_view verb = first_word(collapsed);
    name = verb.empty() ? std::string("SQL") : base::to_upper(verb);
  }
  if (const auto table = table_name().find(collapsed)) {
    name.push_back(' ');
    name.append(collapsed.substr(table->begin, table->end - table->begin));
  }
  return name;
}

}  // namespace qb::analysis::otel
