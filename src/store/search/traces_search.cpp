// The traces page: one row of `traces` per trace. Besides its columns, a search can ask for issue
// kinds and counts (has:), the database and cache aliases a trace used (db:, cache:), the calls and
// peers recorded for it in their own tables (call:, peer:), and task attributes kept in `attrs`.

#include <array>
#include <string_view>

#include "store/search/detail/wrapped_clauses.hpp"
#include "store/search/key_compilers.hpp"
#include "store/search/search_values.hpp"
#include "store/search/store_page_searches.hpp"

namespace qb::store {
namespace {

// Issue kinds matched in the trace's list text of issue kinds (",n+1,slow-sql,").
constexpr std::array<std::string_view, 11> kIssueKinds = {
    "n+1",  "duplicates", "slow-sql",      "slow-http",    "slow-call", "long-transaction", "in-transaction",
    "htmx", "queue-wait", "blocking-call", "large-result",
};

std::expected<Clause, std::string> has_clause(const SearchToken& token) {
  if (token.op != ":") return std::unexpected(std::string("has supports only ':'"));
  for (std::string_view kind : kIssueKinds) {
    if (token.value == kind) return Clause{"issue_kinds LIKE ?", {"%," + std::string(kind) + ",%"}};
  }
  if (token.value == "error") return Clause{"errors > 0 OR issue_kinds LIKE '%,error,%'", {}};
  if (token.value == "issues") return Clause{"issues > 0", {}};
  if (token.value == "logs") return Clause{"logs > 0", {}};
  if (token.value == "mail") return Clause{"mails > 0", {}};
  return std::unexpected(std::string(
      "has expects one of: n+1, duplicates, slow-sql, slow-http, slow-call, long-transaction, in-transaction, "
      "htmx, queue-wait, blocking-call, large-result, error, issues, logs, mail"));
}

// The trace used that alias: one item of a list text. The value is not escaped, so "%" and "_" act
// as LIKE wildcards, as they always have for these keys.
std::expected<Clause, std::string> alias_clause(const std::string& column, const SearchToken& token) {
  return detail::negate_for_not_equal(token, Clause{column + " LIKE ?", {"%," + token.value + ",%"}});
}

KeyCompiler alias_compiler(std::string column) {
  return [column = std::move(column)](const SearchToken& token) { return alias_clause(column, token); };
}

// The trace made a call with that key, compared exactly.
std::expected<Clause, std::string> call_key_clause(const SearchToken& token) {
  return detail::negate_for_not_equal(token,
                                      Clause{"id IN (SELECT trace_id FROM calls WHERE key = ?)", {token.value}});
}

// The trace called that peer (its one-line name), compared exactly.
std::expected<Clause, std::string> peer_clause(const SearchToken& token) {
  return detail::negate_for_not_equal(token,
                                      Clause{"id IN (SELECT trace_id FROM peers WHERE peer = ?)", {token.value}});
}

std::expected<Clause, std::string> task_clause(const SearchToken& token) {
  static const KeyCompiler kName = text_compiler("name");
  auto clause = kName(token);
  if (!clause) return clause;
  clause->sql = "kind = 'task' AND (" + clause->sql + ")";
  return clause;
}

Clause traces_text(std::string_view text) {
  std::string pattern = contains_pattern(text);
  return Clause{"name LIKE ? ESCAPE '\\' OR path LIKE ? ESCAPE '\\'", {pattern, pattern}};
}

PageSearch build_traces_search() {
  return build_page_search(
      "traces",
      {{"kind", "kind"},
       {"route", "route"},
       {"path", "path"},
       {"view", "view"},
       {"status", "http_status"},
       {"duration", "duration"},
       {"queries", "queries"},
       {"user", "user_id"},
       {"trace", "id"},
       {"name", "name"},
       {"service", "service"},
       {"since", "start"},
       {"until", "start"}},
      traces_text,
      {{"method", uppercase_compiler(text_compiler("method"))},
       {"has", has_clause},
       {"db", alias_compiler("db_aliases")},
       {"cache", alias_compiler("cache_aliases")},
       {"call", call_key_clause},
       {"peer", peer_clause},
       {"operation", text_compiler("qb_attr(attrs, 'graphql.operation')")},
       {"task", task_clause},
       {"queue", text_compiler("qb_attr(attrs, 'task.queue')")},
       {"state", uppercase_compiler(text_compiler("qb_attr(attrs, 'task.state')"))},
       {"system", text_compiler("qb_attr(attrs, 'task.system')")}},
      {});
}

}  // namespace

constinit const KeptPageSearch kTracesSearch{build_traces_search};

}  // namespace qb::store
