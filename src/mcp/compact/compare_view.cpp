/*
 * Builds a line by line text comparison of two trace documents. Each side is reduced separately to
 * issue entries, SQL totals and runs per statement, and the reduced forms are then matched by
 * fingerprint or statement label. The helpers keep string views and pointers instead of copies, so
 * both documents and the issue lists must stay alive until the lines are joined. Sections without
 * a difference in status or statements are left out, while time, SQL and issues are always
 * printed.
 */
#include "mcp/compact/compare_view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mcp/compact/lenient.hpp"
#include "mcp/compact/span_tree.hpp"
#include "mcp/compact/text.hpp"
#include "mcp/compact/trace_head.hpp"

namespace qb::mcp {
namespace {

// The largest changes tell the story; a long tail of single changes would drown it.
constexpr std::size_t kStatementsShown = 15;

// The fingerprint is borrowed and serves only for matching; the label is owned text, ready to
// print.
struct IssueEntry {
  std::string_view fingerprint;
  std::string label;
};

std::vector<IssueEntry> issue_entries(const json::Value& doc) {
  std::vector<IssueEntry> entries;
  for (const json::Value& issue : list_of(doc, "issues")) {
    std::string label = fmt::format("{}  {}", text_of(issue, "kind"), text_of(issue, "title"));
    // The culprit is optional, and the dash is added only with it.
    if (const std::string_view culprit = text_of(issue, "culprit"); !culprit.empty()) label += fmt::format(" — {}", culprit);
    entries.push_back(IssueEntry{text_of(issue, "fingerprint"), std::move(label)});
  }
  return entries;
}

// The entries of `entries` whose fingerprint none of `others` has, in order.
std::vector<const IssueEntry*> unmatched(const std::vector<IssueEntry>& entries, const std::vector<IssueEntry>& others) {
  // Only the other side goes into a set, so repeats in `entries` are each judged on their own. Two
  // entries "f" against one "f" give no unmatched entry. The returned pointers refer into
  // `entries`, which must not change or go away while they are used.
  std::unordered_set<std::string_view> known;
  for (const IssueEntry& other : others) known.insert(other.fingerprint);
  std::vector<const IssueEntry*> out;
  for (const IssueEntry& entry : entries) {
    if (!known.contains(entry.fingerprint)) out.push_back(&entry);
  }
  return out;
}

// How often each statement label ran, in the order of each label's first run.
struct StatementCounts {
  // The vector keeps the order of first runs and the map holds each label's index into it. Labels
  // A, B, A give (A, 2), (B, 1) with A at 0 and B at 1. Indexes stay valid when the vector grows,
  // where pointers would not.
  std::vector<std::pair<std::string_view, std::int64_t>> counts;
  std::unordered_map<std::string_view, std::size_t> by_label;

  [[nodiscard]] std::int64_t count_of(std::string_view label) const {
    const auto it = by_label.find(label);
    return it != by_label.end() ? counts[it->second].second : 0;
  }
};

StatementCounts statement_counts(const json::Value& doc) {
  StatementCounts out;
  for (const json::Value& span : list_of(doc, "spans")) {
    if (text_of(span, "kind") != "sql") continue;
    const std::string_view label = span_label(span);
    // A new label is given the current size as its index, which is the slot appended on the next
    // line; for a known label try_emplace leaves the index alone.
    const auto [it, added] = out.by_label.try_emplace(label, out.counts.size());
    if (added) out.counts.emplace_back(label, 0);
    ++out.counts[it->second].second;
  }
  return out;
}

struct SqlFigures {
  std::int64_t queries = 0;
  std::int64_t time = 0;
};

SqlFigures sql_figures(const json::Value& doc) {
  SqlFigures figures;
  for (const json::Value& span : list_of(doc, "spans")) {
    if (text_of(span, "kind") != "sql") continue;
    ++figures.queries;
    // Durations come from the document unchecked, and a plain signed sum that overflows would be
    // undefined behaviour.
    figures.time = wrapping_add(figures.time, int_field(span, "duration"));
  }
  return figures;
}

// " (+50%)", or nothing when there is nothing to compare with.
std::string change_text(std::int64_t before, std::int64_t after) {
  if (before == 0) return {};
  // Both counts become doubles before the subtraction, so the difference cannot overflow an int64.
  // 200000 to 300000 gives +50%, 300000 to 200000 gives -33%, and equal values give +0%.
  const double percent = (static_cast<double>(after) - static_cast<double>(before)) * 100.0 / static_cast<double>(before);
  return fmt::format(" ({:+.0f}%)", percent);
}

struct StatementChange {
  std::int64_t difference = 0;  // before count minus after count
  std::string line;
};

// Works in two passes: first the labels of the earlier trace, including those that no longer run,
// then the labels that only the later trace has.
std::vector<StatementChange> statement_changes(const json::Value& before, const json::Value& after) {
  const StatementCounts was = statement_counts(before);
  const StatementCounts now = statement_counts(after);
  std::vector<StatementChange> changes;
  for (const auto& [label, count] : was.counts) {
    const std::int64_t then = now.count_of(label);
    if (then == count) continue;
    changes.push_back(StatementChange{count - then, fmt::format("  ×{} → ×{}  {}", count, then, one_line(label, 200))});
  }
  for (const auto& [label, count] : now.counts) {
    // Labels known to the earlier trace were handled above; without this check a changed one would
    // be listed twice.
    if (was.by_label.contains(label)) continue;
    changes.push_back(StatementChange{-count, fmt::format("  ×0 → ×{}  {}", count, one_line(label, 200))});
  }
  // Counts are at most the number of spans, so the differences and their sizes fit easily.
  std::stable_sort(changes.begin(), changes.end(), [](const StatementChange& a, const StatementChange& b) {
    // Sorts by size without the sign: 0 to 20 (-20) comes before 12 to 1 (11). The stable sort
    // keeps equal sizes in the order of the two passes, so the output is repeatable.
    return std::abs(a.difference) > std::abs(b.difference);
  });
  return changes;
}

}  // namespace

std::string compare_view(const json::Value& before, const json::Value& after) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("before  {}  {}", text_of(before, "id"), trace_head(before)));
  lines.push_back(fmt::format("after   {}  {}", text_of(after, "id"), trace_head(after)));
  lines.emplace_back();

  const std::int64_t was = int_field(before, "duration");
  const std::int64_t now = int_field(after, "duration");
  lines.push_back(fmt::format("time: {} → {}{}", duration_text(was), duration_text(now), change_text(was, now)));
  const SqlFigures sql_was = sql_figures(before);
  const SqlFigures sql_now = sql_figures(after);
  lines.push_back(fmt::format("SQL: {} → {} queries{}, {} → {}", sql_was.queries, sql_now.queries,
                              change_text(sql_was.queries, sql_now.queries), duration_text(sql_was.time),
                              duration_text(sql_now.time)));
  // A status missing on one side counts as a change and prints as empty text.
  if (const std::string_view status = text_of(before, "status"); status != text_of(after, "status")) {
    lines.push_back(fmt::format("status: {} → {}", status, text_of(after, "status")));
  }

  const std::vector<IssueEntry> issues_was = issue_entries(before);
  const std::vector<IssueEntry> issues_now = issue_entries(after);
  const std::vector<const IssueEntry*> fixed = unmatched(issues_was, issues_now);
  const std::vector<const IssueEntry*> added = unmatched(issues_now, issues_was);
  // "Still there" is counted on the later side. `added` is a subset of `issues_now`, so the
  // unsigned subtraction cannot wrap. With repeated fingerprints the earlier count minus the fixed
  // ones may differ from it.
  lines.push_back(fmt::format("issues: {} → {} ({} fixed, {} new, {} still there)", issues_was.size(),
                              issues_now.size(), fixed.size(), added.size(), issues_now.size() - added.size()));
  for (const IssueEntry* entry : fixed) lines.push_back("  fixed  " + entry->label);
  for (const IssueEntry* entry : added) lines.push_back("  new    " + entry->label);

  const std::vector<StatementChange> changes = statement_changes(before, after);
  if (!changes.empty()) {
    // The heading gives the full number of changes, even when fewer lines follow.
    lines.push_back(fmt::format("statements that changed ({}):", changes.size()));
    for (std::size_t i = 0; i < changes.size() && i < kStatementsShown; ++i) lines.push_back(changes[i].line);
  }
  return join(lines, "\n");
}

}  // namespace qb::mcp
