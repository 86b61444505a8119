#include "store/read/detail/issues_clause.hpp"

#include <set>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "json/writer.hpp"
#include "store/read/detail/key_ranges.hpp"
#include "store/read/query_rows.hpp"
#include "store/read/query_value.hpp"
#include "store/search/page_search.hpp"
#include "store/search/store_page_searches.hpp"

namespace qb::store::detail {
namespace {

// The issues search, with each condition on an issue's traces (route:, service:) standing apart:
// in `clause` it reads "fingerprint IN (SELECT value FROM json_each(?))", its parameter a blob that
// names it (kTracesCondition and its number), for the fingerprints of the traces that meet it.
struct SplitIssuesSearch {
  Clause clause;
  std::vector<Clause> traces;  // by number
};

// No search value is a blob: a blob parameter of the split clause is a condition's place.
constexpr std::string_view kTracesCondition = "traces condition ";

std::expected<SplitIssuesSearch, StoreError> split_issues_search(std::string_view search) {
  SplitIssuesSearch split;
  PageSearch page = kIssuesSearch.get();
  for (auto& [key, trace] : issue_trace_keys()) {
    page.keys[key] = [&split, trace = std::move(trace)](const SearchToken& token) -> std::expected<Clause, std::string> {
      auto condition = trace(token);
      if (!condition) return condition;
      const std::string name = fmt::format("{}{}", kTracesCondition, split.traces.size());
      split.traces.push_back(std::move(*condition));
      return Clause{"fingerprint IN (SELECT value FROM json_each(?))", {SqlBlob(name.begin(), name.end())}};
    };
  }
  auto clause = build_where(search, page);
  if (!clause) return std::unexpected(std::move(clause.error()));
  split.clause = std::move(*clause);
  return split;
}

// The fingerprints of the issues of the traces that meet `condition`, as the JSON array json_each
// reads: every trace walked in ranges of its id, in traces_lookup (which holds route and service)
// when the store has it, each that meets it joined with its issue traces.
std::expected<std::string, StoreError> fingerprints_of_traces(sqlite::Connection& connection,
                                                              const Clause& condition) {
  auto lookup = has_index(connection, "traces_lookup");
  if (!lookup) return std::unexpected(std::move(lookup.error()));
  const std::string_view source = *lookup ? "traces INDEXED BY traces_lookup" : "traces";
  std::set<std::string, std::less<>> fingerprints;
  const IndexWalk walk{"traces INDEXED BY sqlite_autoindex_traces_1", "1", {}, {"id"}};
  auto walked = for_each_range(connection, walk, [&](const KeyRange& range) -> std::expected<void, StoreError> {
    std::vector<SqlValue> params = condition.params;
    params.insert(params.end(), range.params.begin(), range.params.end());
    auto statement = prepare_bound(connection,
                                   fmt::format("SELECT DISTINCT issue_traces.fingerprint FROM {} CROSS JOIN issue_traces "
                                               "ON issue_traces.trace_id = traces.id WHERE ({}) AND {}",
                                               source, condition.sql, range.condition),
                                   params, "find the issues of the traces");
    if (!statement) return std::unexpected(std::move(statement.error()));
    for (;;) {
      auto row = statement->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) return {};
      const std::string_view fingerprint = statement->column_text(0);
      if (fingerprints.find(fingerprint) == fingerprints.end()) fingerprints.emplace(fingerprint);
    }
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  json::Array array;
  array.reserve(fingerprints.size());
  for (const std::string& fingerprint : fingerprints) array.emplace_back(fingerprint);
  return json::to_compact(array);
}

}  // namespace

std::expected<Clause, StoreError> issues_clause_in_ranges(sqlite::Connection& connection, std::string_view search) {
  auto split = split_issues_search(search);
  if (!split) return std::unexpected(std::move(split.error()));
  for (SqlValue& param : split->clause.params) {
    const SqlBlob* blob = std::get_if<SqlBlob>(&param);
    if (blob == nullptr) continue;
    const std::string_view name(reinterpret_cast<const char*>(blob->data()), blob->size());
    if (!name.starts_with(kTracesCondition)) continue;
    const std::size_t number = std::stoul(std::string(name.substr(kTracesCondition.size())));
    auto fingerprints = fingerprints_of_traces(connection, split->traces.at(number));
    if (!fingerprints) return std::unexpected(std::move(fingerprints.error()));
    param = std::move(*fingerprints);
  }
  return std::move(split->clause);
}

}  // namespace qb::store::detail
