/*
 * Formats single store rows as the text of listings of traces, issues, endpoints, calls and logs.
 * Apart from log_line, the renderers collect their figures in a vector of pieces, leave out
 * optional ones with nothing to say, and join the rest with kSeparator, so a skipped piece leaves
 * no doubled separator. Text that stands outside that chain, such as a trace's id or a call's
 * statement, is added around the joined string. Ages are computed against the caller's `now`, so
 * equal input gives equal text.
 */
#include "mcp/compact/listing_lines.hpp"

#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "mcp/compact/lenient.hpp"
#include "mcp/compact/text.hpp"

namespace qb::mcp {
namespace {

// The string elements of the array member joined by ", ", others skipped; "" when there is none.
std::string joined_strings(const json::Object& row, std::string_view key) {
  std::string out;
  // A flag, because testing `out` for emptiness would drop the comma after an empty first string:
  // ["", "a"] gives ", a".
  bool first = true;
  for (const json::Value& item : list_of(row, key)) {
    const std::string* text = item.as_string();
    if (text == nullptr) continue;
    if (!first) out += ", ";
    out += *text;
    first = false;
  }
  return out;
}

// `joined_strings` is not enough to tell "no strings" from "one empty string".
bool has_string(const json::Object& row, std::string_view key) {
  // [""] counts and gives a piece with nothing after its label, while [1, null] gives no piece at
  // all.
  for (const json::Value& item : list_of(row, key)) {
    if (item.as_string() != nullptr) return true;
  }
  return false;
}

std::string counted(std::int64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

std::string trace_line(const json::Object& row, std::int64_t now) {
  std::vector<std::string> pieces;
  const std::string_view kind = text_of(row, "kind");
  const std::string_view method = text_of(row, "method");
  if (kind == "http" && !method.empty()) {
    const std::string_view path = text_of(row, "path");
    // The name stands in for an empty path and may carry the method itself: POST with the name
    // "POST /a/{id}" reads "POST POST /a/{id}".
    std::string what = fmt::format("{} {}", method, path.empty() ? text_of(row, "name") : path);
    const json::Value* status = row.find("http_status");
    // Read through the optional and not int_field, which would show a missing status as 0. A
    // stored 404.0 does not count as an integer and is left out too.
    if (status != nullptr && status->as_int64()) what += fmt::format(" → {}", *status->as_int64());
    pieces.push_back(std::move(what));
  } else {
    std::string what = fmt::format("{} {}", kind, text_of(row, "name"));
    const json::Value* state = row.find("task_state");
    // A task state takes the place of the error mark: state RETRY with status error shows only
    // "(RETRY)".
    if (state != nullptr && state->as_string() != nullptr) {
      what += fmt::format(" ({})", *state->as_string());
    } else if (text_of(row, "status") == "error") {
      what += " (error)";
    }
    pieces.push_back(std::move(what));
  }
  pieces.push_back(duration_text(int_field(row, "duration")));
  // The query count decides for both figures: with 0 queries a stored db_time is not shown.
  if (const std::int64_t queries = int_field(row, "queries"); queries > 0) {
    pieces.push_back(fmt::format("{} SQL ({})", queries, duration_text(int_field(row, "db_time"))));
  }
  if (has_string(row, "issue_kinds")) pieces.push_back("issues: " + joined_strings(row, "issue_kinds"));
  pieces.push_back(age_text(int_field(row, "start"), now));
  return fmt::format("{}  {}", text_of(row, "id"), join(pieces, kSeparator));
}

std::string issue_line(const json::Object& row, std::int64_t now) {
  std::string out = fmt::format("{}  {}", text_of(row, "kind"), text_of(row, "title"));
  if (const std::string_view culprit = text_of(row, "culprit"); !culprit.empty()) out += fmt::format("\n    at {}", culprit);
  if (const std::string_view hint = text_of(row, "hint"); !hint.empty()) out += fmt::format("\n    fix: {}", hint);
  std::vector<std::string> pieces;
  pieces.push_back(fmt::format("{}×", int_field(row, "occurrences")));
  pieces.push_back("last " + age_text(int_field(row, "last_seen"), now));
  if (has_string(row, "endpoints")) pieces.push_back("on " + joined_strings(row, "endpoints"));
  pieces.push_back(fmt::format("fingerprint {}", text_of(row, "fingerprint")));
  out += "\n    ";
  out += join(pieces, kSeparator);
  return out;
}

std::string endpoint_line(const json::Object& row, std::int64_t now) {
  std::vector<std::string> pieces;
  pieces.push_back(fmt::format("{} {}", text_of(row, "method"), text_of(row, "route")));
  pieces.push_back(counted(int_field(row, "calls"), "call", "calls"));
  pieces.push_back("p50 " + duration_text(int_field(row, "p50")));
  pieces.push_back("p95 " + duration_text(int_field(row, "p95")));
  // as_f64 takes integers too, so 3 shows as "3.0 SQL avg". An empty optional reads as 0 and fails
  // the test, which is what permits the dereference below.
  if (const json::Value* avg = row.find("avg_queries"); avg != nullptr && avg->as_f64().value_or(0) > 0) {
    pieces.push_back(fmt::format("{:.1f} SQL avg", *avg->as_f64()));
  }
  if (const std::int64_t errors = int_field(row, "errors"); errors >= 1) pieces.push_back(fmt::format("{} errors", errors));
  if (const std::int64_t with_issues = int_field(row, "with_issues"); with_issues >= 1) {
    pieces.push_back(fmt::format("{} with issues", with_issues));
  }
  pieces.push_back("last " + age_text(int_field(row, "last_seen"), now));
  return join(pieces, kSeparator);
}

std::string call_line(const json::Object& row) {
  std::string head(text_of(row, "system"));
  if (const std::string_view target = text_of(row, "target"); !target.empty()) {
    if (!head.empty()) head += ' ';
    head += target;
  }
  std::vector<std::string> pieces;
  // Pushed even when empty: a call without system and target then begins with the separator,
  // followed by its figures.
  pieces.push_back(std::move(head));
  pieces.push_back(fmt::format("×{} in {}", int_field(row, "calls"), counted(int_field(row, "traces"), "trace", "traces")));
  pieces.push_back(fmt::format("up to {} per trace", int_field(row, "most_per_trace")));
  pieces.push_back("total " + duration_text(int_field(row, "total")));
  pieces.push_back("slowest " + duration_text(int_field(row, "slowest")));
  if (const std::string_view origin = text_of(row, "origin"); !origin.empty()) pieces.emplace_back(origin);

  std::string_view statement;
  // The first non-empty text wins; null and "" both move on to the next key, and if all are empty
  // the statement line stays blank.
  for (const std::string_view key : {"statement", "template", "name"}) {
    statement = text_of(row, key);
    if (!statement.empty()) break;
  }
  return fmt::format("{}\n    {}\n    e.g. trace {} · call:{}", join(pieces, kSeparator), one_line(statement, 400),
                     text_of(row, "sample_trace"), text_of(row, "key"));
}

std::string log_line(const json::Object& row, std::int64_t now) {
  return fmt::format("{} {} {}: {} · {} ({})", age_text(int_field(row, "time"), now), text_of(row, "level"),
                     text_of(row, "logger"), one_line(text_of(row, "message"), 300), text_of(row, "trace_name"),
                     text_of(row, "trace_id"));
}

}  // namespace qb::mcp
