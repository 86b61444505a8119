// The issues page: one row of `issues` per fingerprint. Route and service belong to the traces an
// issue happened in, reached through `issue_traces`: an issue matches when at least one of its
// traces does.

#include "store/search/key_compilers.hpp"
#include "store/search/search_values.hpp"
#include "store/search/store_page_searches.hpp"

namespace qb::store {
namespace {

std::expected<Clause, std::string> issue_traces_clause(const KeyCompiler& inner, const SearchToken& token) {
  auto clause = inner(token);
  if (!clause) return clause;
  clause->sql =
      "fingerprint IN (SELECT issue_traces.fingerprint FROM issue_traces JOIN traces ON traces.id = "
      "issue_traces.trace_id WHERE " +
      clause->sql + ")";
  return clause;
}

KeyCompiler issue_traces_compiler(KeyCompiler inner) {
  return [inner = std::move(inner)](const SearchToken& token) { return issue_traces_clause(inner, token); };
}

Clause issues_text(std::string_view text) {
  std::string pattern = contains_pattern(text);
  return Clause{"title LIKE ? ESCAPE '\\' OR culprit LIKE ? ESCAPE '\\'", {pattern, pattern}};
}

PageSearch build_issues_search() {
  std::vector<std::pair<std::string, KeyCompiler>> custom;
  for (auto& [key, trace] : issue_trace_keys()) custom.emplace_back(key, issue_traces_compiler(std::move(trace)));
  return build_page_search("issues", {{"kind", "kind"}, {"since", "last_seen"}, {"until", "last_seen"}},
                           issues_text, std::move(custom), {});
}

}  // namespace

std::vector<std::pair<std::string, KeyCompiler>> issue_trace_keys() {
  return {{"route", text_compiler("traces.route")}, {"service", text_compiler("traces.service")}};
}

constinit const KeptPageSearch kIssuesSearch{build_issues_search};

}  // namespace qb::store
