#include <unordered_map>

#include <fmt/format.h>

#include "analysis/attrs.hpp"
#include "analysis/issue_model.hpp"
#include "analysis/patterns.hpp"
#include "analysis/rules.hpp"

// A SELECT without a row limit is only as cheap as the table is small; once it returns many rows,
// every one was fetched and (through an ORM) made into an object. Reported per statement
// fingerprint, so a loop of such queries is one issue.

namespace qb::analysis {
namespace {

constexpr std::string_view kHint =
    "The query has no LIMIT, and every row it returned was fetched (and, through an ORM, made into an object). "
    "Paginate (LIMIT, Django's Paginator), fetch only what the page shows, or for batch work stream it "
    "(.iterator()) and take only the columns used (.values_list()).";

}  // namespace

std::vector<protocol::Issue> large_result_rule(const protocol::Trace& trace, const protocol::Thresholds& thresholds) {
  struct Group {
    std::string fingerprint;
    std::vector<const protocol::Span*> spans;
  };
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> index;
  std::string scratch;
  for (const protocol::Span& span : trace.spans) {
    if (std::string_view(span.kind) != "sql") continue;
    // The row count first: it rules out nearly every query without reading the statement.
    if (int_reading(find_attr(span.attrs, "db.response.returned_rows")) < thresholds.large_result_rows) continue;
    const std::string_view statement = attr_text_view(find_attr(span.attrs, "db.statement"), scratch);
    if (!starts_with_select(trim_start(statement))) continue;
    if (patterns::row_limit().search(statement)) continue;
    std::string fingerprint = attr_text(find_attr(span.attrs, "db.fingerprint"));
    auto [it, inserted] = index.try_emplace(fingerprint, groups.size());
    if (inserted) groups.push_back(Group{std::move(fingerprint), {}});
    groups[it->second].spans.push_back(&span);
  }

  std::vector<protocol::Issue> issues;
  for (const Group& group : groups) {
    std::int64_t rows = INT64_MIN;
    for (const protocol::Span* span : group.spans) {
      rows = std::max(rows, int_reading(find_attr(span->attrs, "db.response.returned_rows")));
    }
    std::optional<std::string> culprit = culprit_of(group.spans);
    std::optional<std::string> stripped = strip_line_numbers(culprit);
    issues.push_back(new_issue(
        issue_fingerprint("large-result",
                          {std::string_view(group.fingerprint), std::optional<std::string_view>(stripped)}),
        "large-result", fmt::format("Large result: {} rows \u00b7 {}", rows, group.spans.front()->name),
        std::move(culprit), std::string(kHint), group.spans.size(), span_ids_of(group.spans)));
  }
  return issues;
}

}  // namespace qb::analysis
