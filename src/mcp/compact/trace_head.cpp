/*
 * Builds the line from left to right: what ran, the duration, then the SQL count with its total,
 * then the view. The last two pieces appear only when there is something to tell, and a missing
 * text or number reads as empty or 0.
 */
#include "mcp/compact/trace_head.hpp"

#include <fmt/format.h>

#include "mcp/compact/lenient.hpp"
#include "mcp/compact/text.hpp"

namespace qb::mcp {

std::string trace_head(const json::Value& doc) {
  std::string out;
  const std::string_view kind = text_of(doc, "kind");
  const std::string_view method = attr_text(doc, "http.method");
  if (kind == "http" && !method.empty()) {
    const std::string_view path = attr_text(doc, "http.path");
    out = fmt::format("{} {}", method, path.empty() ? text_of(doc, "name") : path);
    if (const json::Value* status = attr_of(doc, "http.status_code"); status != nullptr && status->as_int64()) {
      out += fmt::format(" → {}", *status->as_int64());
    }
  } else {
    out = fmt::format("{} {}", kind, text_of(doc, "name"));
    // Only this form carries the error mark; an http trace with a method shows its status code
    // instead.
    if (text_of(doc, "status") == "error") out += " (error)";
  }
  out += kSeparator;
  out += duration_text(int_field(doc, "duration"));

  std::int64_t queries = 0;
  std::int64_t sql_time = 0;
  for (const json::Value& span : list_of(doc, "spans")) {
    if (text_of(span, "kind") != "sql") continue;
    ++queries;
    sql_time = wrapping_add(sql_time, int_field(span, "duration"));
  }
  if (queries > 0) out += fmt::format(" · {} SQL ({})", queries, duration_text(sql_time));
  if (const std::string_view view = attr_text(doc, "code.view"); !view.empty()) out += fmt::format(" · view {}", view);
  return out;
}

}  // namespace qb::mcp
