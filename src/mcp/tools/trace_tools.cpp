/*
 * Loads stored traces and turns them into answers. load_trace goes from an id to a parsed
 * document, and trace_answer renders such a document together with its related traces and, if an
 * address is found, a console link. get_trace chains the two, while compare_traces loads two
 * documents and renders their differences.
 */
#include "mcp/tools/trace_tools.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "base/unicode_space.hpp"
#include "base/utf8.hpp"
#include "json/reader.hpp"
#include "mcp/compact/compare_view.hpp"
#include "mcp/compact/lenient.hpp"
#include "mcp/tools/detail/tools.hpp"
#include "mcp/tools/store_access.hpp"
#include "mcp/tools/tool_arguments.hpp"
#include "store/read/related_traces.hpp"
#include "store/read/trace_doc.hpp"

namespace qb::mcp {

std::expected<json::Value, std::string> load_trace(const ToolServer& server, std::string_view id) {
  if (auto checked = store_check(server); !checked) return std::unexpected(std::move(checked.error()));
  auto text = store::trace_doc(server.reader, id);
  if (!text) return std::unexpected(store_failure(text.error()));
  // The read succeeded but holds no document, which means an unknown id and is told apart from the
  // failed read above.
  if (!*text) return std::unexpected(fmt::format("No trace {}: find_traces lists the recent ones.", id));
  auto doc = json::parse(**text);
  if (!doc) return std::unexpected(fmt::format("trace {} can't be read: {}", id, doc.error().message));
  return std::move(*doc);
}

std::expected<std::string, std::string> trace_answer(const ToolServer& server, const json::Value& doc, Focus focus) {
  // The document's own id: the one stored, whatever blanks the argument had around it.
  const std::string_view id = text_of(doc, "id");
  auto related = store::related_traces(server.reader, id);
  if (!related) return std::unexpected(store_failure(related.error()));
  std::string text = trace_view(doc, json::Value(std::move(*related)), focus, server.clock.now_micros(), server.show_values);
  if (const std::optional<std::string> console = read_console_addr(server)) {
    // The fragment is attached directly to the file's text, with no slash added: for the id ab12
    // the link ends in "#/t/ab12".
    text += fmt::format("\n\nconsole: {}#/t/{}", *console, id);
  }
  return text;
}

std::optional<std::string> read_console_addr(const ToolServer& server) {
  std::ifstream in(server.dir / "console.addr", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  // An empty file is no read error: it leaves the text empty, and the check for a blank address
  // below returns none.
  if (in.bad()) return std::nullopt;
  const std::string text = content.str();
  // Must come before the trim, which needs valid UTF-8.
  if (!base::is_valid_utf8(text)) return std::nullopt;
  const std::string_view address = base::trim_white_space(text);
  if (address.empty()) return std::nullopt;
  // Copied, because address is a view into the local text.
  return std::string(address);
}

namespace detail {

// Checks its arguments before load_trace looks for the store, so a missing id is reported even in
// a fresh project.
ToolAnswer get_trace(const ToolServer& server, const json::Object& args) {
  auto id = required_string(args, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  const std::string focus_text = text_argument(args, "focus");
  Focus focus = Focus::kIssues;
  if (focus_text.empty() || focus_text == "issues") {
    focus = Focus::kIssues;
  } else if (focus_text == "tree") {
    focus = Focus::kTree;
  } else if (focus_text == "sql") {
    focus = Focus::kSql;
  } else if (focus_text == "logs") {
    focus = Focus::kLogs;
  } else {
    // Numbers out of bounds are clamped, but an unknown focus is refused. The match is exact, so
    // "Tree" fails, while a focus that is not a string reads as empty and means issues.
    return std::unexpected(fmt::format("focus is one of issues, tree, sql, logs; not {}", focus_text));
  }
  auto doc = load_trace(server, *id);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return trace_answer(server, *doc, focus);
}

ToolAnswer compare_traces(const ToolServer& server, const json::Object& args) {
  // A missing `after` is told only once `before` loaded: the first problem the client can fix.
  auto before_id = required_string(args, "before");
  if (!before_id) return std::unexpected(std::move(before_id.error()));
  auto before = load_trace(server, *before_id);
  if (!before) return std::unexpected(std::move(before.error()));
  auto after_id = required_string(args, "after");
  if (!after_id) return std::unexpected(std::move(after_id.error()));
  auto after = load_trace(server, *after_id);
  if (!after) return std::unexpected(std::move(after.error()));
  return compare_view(*before, *after);
}

}  // namespace detail
}  // namespace qb::mcp
