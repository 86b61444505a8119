#include "analysis/patterns.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

// Function-local statics give the once-only, thread-safe first compilation; after it every thread
// only reads the compiled code.

namespace qb::analysis::patterns {
base::Regex compile_fixed(std::string_view pattern) {
  auto regex = base::Regex::compile(pattern);
  if (!regex) {
    // A constant of the program that does not compile is a bug in its file, not a runtime case.
    std::fprintf(stderr, "quillbrook-agent: fixed pattern %.*s does not compile: %s\n",
                 static_cast<int>(pattern.size()), pattern.data(), regex.error().message.c_str());
    std::abort();
  }
  return std::move(*regex);
}

const base::Regex& space_run() {
  static const base::Regex regex = compile_fixed(R"(\s+)");
  return regex;
}

const base::Regex& line_number_in() {
  static const base::Regex regex = compile_fixed(R"(:\d+ in )");
  return regex;
}

const base::Regex& row_limit() {
  static const base::Regex regex = compile_fixed(R"((?i)\b(?:LIMIT|FETCH\s+(?:FIRST|NEXT)|TOP|ROWNUM)\b)");
  return regex;
}

const base::Regex& like_leading_wildcard() {
  static const base::Regex regex = compile_fixed(R"((?i)\bI?LIKE\s+(?:UPPER\(|LOWER\()?'%)");
  return regex;
}

const base::Regex& like_keyword() {
  static const base::Regex regex = compile_fixed(R"((?i)\bI?LIKE\b)");
  return regex;
}

const base::Regex& where_id() {
  static const base::Regex regex = compile_fixed(R"re((?i)WHERE (?:[`"]?\w+[`"]?\.)?[`"]?id[`"]? = (?:%s|\?|\$\d+))re");
  return regex;
}

const base::Regex& uuid_id() {
  static const base::Regex regex =
      compile_fixed(R"((?i)\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b)");
  return regex;
}

const base::Regex& hex_id() {
  static const base::Regex regex = compile_fixed(R"((?i)\b[0-9a-f]{16,}\b)");
  return regex;
}

const base::Regex& number_id() {
  static const base::Regex regex = compile_fixed(R"(\b\d+\b)");
  return regex;
}

}  // namespace qb::analysis::patterns
