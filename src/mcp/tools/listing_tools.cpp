// The tools that list store rows (traces, issues, endpoints, calls, logs) and get_issue. Each checks
// for the store before it reads any argument, so that a fresh project hears that first.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "mcp/compact/lenient.hpp"
#include "mcp/compact/listing_lines.hpp"
#include "mcp/compact/text.hpp"
#include "mcp/tools/detail/tools.hpp"
#include "mcp/tools/store_access.hpp"
#include "mcp/tools/tool_arguments.hpp"
#include "store/groups/grouped_pages.hpp"
#include "store/read/call_reads.hpp"
#include "store/read/issue_reads.hpp"
#include "store/read/list_logs.hpp"
#include "store/read/list_traces.hpp"

namespace qb::mcp::detail {
namespace {

// The listing of rows, each rendered by `line`.
template <class Line>
std::string listing(std::string_view header, const std::vector<json::Object>& rows, std::string_view empty, Line line) {
  std::vector<std::string> lines;
  lines.reserve(rows.size());
  for (const json::Object& row : rows) lines.push_back(line(row));
  // The header is a runtime format string, which skips fmt's compile-time check, so a malformed
  // one throws when the tool runs. Its placeholder takes the number of rows handed in: three rows
  // turn "traces ({}, newest first):" into "traces (3, newest first):". That is the size of this
  // page, not a total of what matches in the store.
  return join_listing(fmt::format(fmt::runtime(header), rows.size()), lines, empty);
}

}  // namespace

// Runs in the order the other listings follow too: store check, arguments, read, then rendering,
// with the first failure returned as the answer's error text.
ToolAnswer find_traces(const ToolServer& server, const json::Object& args) {
  if (auto checked = store_check(server); !checked) return std::unexpected(std::move(checked.error()));
  const std::string query = text_argument(args, "query");
  // A missing limit gives 10, 0 becomes 1 and 500 becomes 50. The same default and maximum are
  // written in the catalogue's schema for this tool, so change both together.
  const std::int64_t limit = integer_argument(args, "limit", 10, 1, 50);
  auto page = store::list_traces(server.reader, query, limit, std::nullopt);
  if (!page) return std::unexpected(store_failure(page.error()));
  // One clock reading, taken after the query, serves all the rows, so their ages are measured from
  // the same instant. The lambda below holds it by reference, which is fine because listing calls
  // the lambda before it returns.
  const std::int64_t now = server.clock.now_micros();
  return listing("traces ({}, newest first):", page->rows, "No traces match.",
                 [&](const json::Object& row) { return trace_line(row, now); });
}

ToolAnswer list_issues(const ToolServer& server, const json::Object& args) {
  if (auto checked = store_check(server); !checked) return std::unexpected(std::move(checked.error()));
  const std::string query = text_argument(args, "query");
  const std::int64_t limit = integer_argument(args, "limit", 20, 1, 100);
  // This read yields the rows themselves, not a page that holds them, hence *issues below where
  // find_traces passes page->rows.
  auto issues = store::matching_issues(server.reader, query, limit);
  if (!issues) return std::unexpected(store_failure(issues.error()));
  const std::int64_t now = server.clock.now_micros();
  return listing("issues ({}, most recent first):", *issues, "No issues.",
                 [&](const json::Object& row) { return issue_line(row, now); });
}

ToolAnswer list_endpoints(const ToolServer& server, const json::Object& args) {
  if (auto checked = store_check(server); !checked) return std::unexpected(std::move(checked.error()));
  const std::string query = text_argument(args, "query");
  const std::int64_t limit = integer_argument(args, "limit", 20, 1, 100);
  // The query picks which traces count towards the traffic figures, as the catalogue tells the
  // client; it is not a filter on endpoint names alone.
  auto rows = store::endpoints_page(server.reader, query, limit);
  if (!rows) return std::unexpected(store_failure(rows.error()));
  const std::int64_t now = server.clock.now_micros();
  return listing("endpoints ({}, busiest first):", *rows, "No endpoints.",
                 [&](const json::Object& row) { return endpoint_line(row, now); });
}

ToolAnswer list_calls(const ToolServer& server, const json::Object& args) {
  if (auto checked = store_check(server); !checked) return std::unexpected(std::move(checked.error()));
  const std::string query = text_argument(args, "query");
  const std::int64_t limit = integer_argument(args, "limit", 20, 1, 100);
  auto groups = store::call_groups(server.reader, query, limit);
  if (!groups) return std::unexpected(store_failure(groups.error()));
  // No clock is read here: call_line takes only the row, so these lines carry no age relative to
  // now.
  return listing("calls ({}, heaviest first):", *groups, "No calls.",
                 [](const json::Object& row) { return call_line(row); });
}

ToolAnswer search_logs(const ToolServer& server, const json::Object& args) {
  if (auto checked = store_check(server); !checked) return std::unexpected(std::move(checked.error()));
  const std::string query = text_argument(args, "query");
  // Log records get the widest bounds of the listings, 50 by default and 200 at most, matching
  // search_logs in the catalogue.
  const std::int64_t limit = integer_argument(args, "limit", 50, 1, 200);
  auto page = store::list_logs(server.reader, query, limit, std::nullopt);
  if (!page) return std::unexpected(store_failure(page.error()));
  const std::int64_t now = server.clock.now_micros();
  return listing("logs ({}, newest first):", page->rows, "No log records match.",
                 [&](const json::Object& row) { return log_line(row, now); });
}

// Answers with the issue's line, its first-seen age and its latest traces. The fingerprint is read
// after the store check, so a project with no store hears about that even when the argument is
// missing.
ToolAnswer get_issue(const ToolServer& server, const json::Object& args) {
  if (auto checked = store_check(server); !checked) return std::unexpected(std::move(checked.error()));
  auto fingerprint = required_string(args, "fingerprint");
  if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
  // One bucket: the answer shows no series, only the latest traces.
  auto issue = store::issue_detail(server.reader, *fingerprint, "", 1, 10);
  if (!issue) return std::unexpected(store_failure(issue.error()));
  // The result has two layers: the outer one fails when the read fails, the inner one is empty
  // when no issue has this fingerprint. Both must be tested before the double dereference below.
  if (!*issue) return std::unexpected(fmt::format("No issue {}: list_issues lists them.", *fingerprint));
  // A reference into issue, which therefore has to stay alive and unmoved until the text is built.
  const json::Object& detail = **issue;
  const std::int64_t now = server.clock.now_micros();
  // The same renderer as in list_issues, so the answer opens with the line the client saw in the
  // listing, apart from the age.
  std::string out = issue_line(detail, now);
  out += "\nfirst seen ";
  out += age_text(int_field(detail, "first_seen"), now);
  out += "\n\nlatest traces:\n";
  std::vector<std::string> lines;
  for (const json::Value& trace : list_of(detail, "traces")) lines.push_back("  " + trace_line(object_of(trace), now));
  out += join(lines, "\n");
  return out;
}

}  // namespace qb::mcp::detail

