/*
 * Builds the text of one stored trace as a list of sections joined by blank lines: head, issues,
 * errors, the part chosen by the focus, then related traces. Head, issues and the focus part are
 * written even when there is nothing to show, as in "issues: none"; the errors, warnings and
 * related helpers return nullopt instead, which drops the section with its blank line. The helpers
 * share no state and read the document through the lenient accessors, so a missing or mistyped
 * field gives an empty text or list.
 */
#include "mcp/compact/trace_view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/writer.hpp"
#include "mcp/compact/frames_text.hpp"
#include "mcp/compact/lenient.hpp"
#include "mcp/compact/listing_lines.hpp"
#include "mcp/compact/logs_section.hpp"
#include "mcp/compact/span_tree.hpp"
#include "mcp/compact/text.hpp"
#include "mcp/compact/trace_head.hpp"

namespace qb::mcp {
namespace {

// Related lists can hold a hundred traces; the first ones say what the trace set off.
constexpr std::size_t kRelatedShown = 20;

// A culprit or hint that is absent, empty or null leaves its line out, while the fingerprint line
// is written regardless, so a fingerprint that is no string shows as a bare "fingerprint ".
std::string issues_section(const json::Value& doc) {
  const json::Array& issues = list_of(doc, "issues");
  if (issues.empty()) return "issues: none";
  std::string out = fmt::format("issues ({}):", issues.size());
  for (const json::Value& issue : issues) {
    out += fmt::format("\n  {}  {}", text_of(issue, "kind"), text_of(issue, "title"));
    if (const std::string_view culprit = text_of(issue, "culprit"); !culprit.empty()) {
      out += fmt::format("\n      at {}", culprit);
    }
    if (const std::string_view hint = text_of(issue, "hint"); !hint.empty()) out += fmt::format("\n      fix: {}", hint);
    out += fmt::format("\n      fingerprint {}", text_of(issue, "fingerprint"));
  }
  return out;
}

// Each error and each link of its chain starts with a line break and is followed by its own
// frames, so the pieces can be appended without knowing what came before.
std::optional<std::string> errors_section(const json::Value& doc, bool show_values) {
  const json::Array& errors = list_of(doc, "errors");
  if (errors.empty()) return std::nullopt;
  std::string out;
  for (const json::Value& error : errors) {
    out += fmt::format("\nerror ({}): {}: {}", flag_of(error, "handled") ? "handled" : "unhandled",
                       text_of(error, "type"), one_line(text_of(error, "message"), 300));
    out += frames_text(member_of(error, "frames"), show_values);
    for (const json::Value& link : list_of(error, "chain")) {
      // Only "cause" reads as "caused by"; any other relation, a missing one included, reads as
      // "while handling".
      out += fmt::format("\n  {} {}: {}", text_of(link, "relation") == "cause" ? "caused by" : "while handling",
                         text_of(link, "type"), one_line(text_of(link, "message"), 300));
      out += frames_text(member_of(link, "frames"), show_values);
    }
  }
  out.erase(0, 1);  // every piece starts a line; the section's first does not
  return out;
}

// Every SQL span grouped by statement label, the groups by their summed time, heaviest first.
std::string sql_section(const json::Value& doc, bool show_values) {
  // One group of spans with the same label. first points into the document and supplies the origin
  // and parameters shown for the whole group.
  struct Statement {
    std::string_view label;
    const json::Value* first = nullptr;
    std::size_t count = 0;
    std::int64_t total = 0;
  };
  std::vector<Statement> statements;
  std::unordered_map<std::string_view, std::size_t> by_label;
  std::size_t queries = 0;
  for (const json::Value& span : list_of(doc, "spans")) {
    if (text_of(span, "kind") != "sql") continue;
    ++queries;
    const std::string_view label = span_label(span);
    // The size before the push_back is the index the new group gets, so a label seen first maps to
    // its own entry; a repeated label leaves the map alone and finds the old index. For labels B,
    // A, B the indices are 0, 1, 0.
    const auto [it, added] = by_label.try_emplace(label, statements.size());
    if (added) statements.push_back(Statement{label, &span});
    Statement& statement = statements[it->second];
    ++statement.count;
    statement.total = wrapping_add(statement.total, int_field(span, "duration"));
  }
  if (statements.empty()) return "SQL: none";
  // Stable, so groups with equal sums stay in the order their first spans appear. The indices in
  // by_label no longer match after this and must not be used.
  std::stable_sort(statements.begin(), statements.end(),
                   [](const Statement& a, const Statement& b) { return a.total > b.total; });
  std::int64_t total = 0;
  for (const Statement& statement : statements) total = wrapping_add(total, statement.total);

  std::string out = fmt::format("SQL: {} queries, {} statements, {}", queries, statements.size(), duration_text(total));
  for (const Statement& statement : statements) {
    out += fmt::format("\n  ×{} · {}", statement.count, duration_text(statement.total));
    if (const std::string_view origin = attr_text(*statement.first, "code.origin"); !origin.empty()) {
      out += fmt::format(" · {}", origin);
    }
    out += fmt::format("\n    {}", one_line(statement.label, 400));
    if (!show_values) continue;
    // Twelve runs with different parameters show just those of the first run.
    if (const json::Value* params = attr_of(*statement.first, "db.params"); params != nullptr && !params->is_null()) {
      out += fmt::format("\n    params: {}", one_line(json::to_compact(*params), 200));
    }
  }
  return out;
}

std::optional<std::string> related_section(const json::Value& related, std::int64_t now) {
  std::vector<std::string> lines;
  // These keys hold a single trace each; null or anything but an object is passed over.
  for (const auto& [key, label] : {std::pair{"enqueued_by", "enqueued by"}, std::pair{"connection", "in connection"},
                                   std::pair{"sent_by", "sent by"}}) {
    const json::Value* row = related.find(key);
    if (row != nullptr && row->as_object() != nullptr) {
      lines.push_back(fmt::format("{}: {}", label, trace_line(*row->as_object(), now)));
    }
  }
  for (const auto& [key, label] : {std::pair{"enqueued", "enqueued"}, std::pair{"connection_events", "connection events"},
                                   std::pair{"delivered", "delivered"}}) {
    const json::Array& rows = list_of(related, key);
    if (rows.empty()) continue;
    // The heading counts the whole list though at most kRelatedShown rows follow: 57 enqueued
    // traces give "enqueued (57):" and 20 rows.
    lines.push_back(fmt::format("{} ({}):", label, rows.size()));
    for (std::size_t i = 0; i < rows.size() && i < kRelatedShown; ++i) {
      lines.push_back("  " + trace_line(object_of(rows[i]), now));
    }
  }
  if (lines.empty()) return std::nullopt;
  return join(lines, "\n");
}

}  // namespace

std::string trace_view(const json::Value& doc, const json::Value& related, Focus focus, std::int64_t now,
                       bool show_values) {
  std::vector<std::string> sections;
  sections.push_back(fmt::format("{}  {}", text_of(doc, "id"), trace_head(doc)));
  sections.push_back(issues_section(doc));
  if (auto errors = errors_section(doc, show_values)) sections.push_back(std::move(*errors));
  switch (focus) {
    case Focus::kIssues:
    case Focus::kTree:
      sections.push_back(tree_section(doc, focus == Focus::kTree));
      if (auto warnings = logs_section(doc, false)) sections.push_back(std::move(*warnings));
      break;
    case Focus::kSql:
      sections.push_back(sql_section(doc, show_values));
      break;
    case Focus::kLogs:
      // The focus asked for the records, so their absence is stated, unlike the warnings above,
      // which are dropped when there are none.
      sections.push_back(logs_section(doc, true).value_or("logs: none"));
      break;
  }
  if (auto linked = related_section(related, now)) sections.push_back(std::move(*linked));
  return join(sections, "\n\n");
}

}  // namespace qb::mcp
