#include <algorithm>
#include <deque>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "analysis/attrs.hpp"
#include "analysis/issue_model.hpp"
#include "analysis/patterns.hpp"
#include "analysis/rules.hpp"
#include "base/unicode_case.hpp"

// SQL spans are grouped by (alias, fingerprint): the fingerprint is the statement with its literal
// values replaced, so one group is "the same query", and its params hashes tell whether the
// repetitions differed in their arguments (an N+1) or not (duplicates).

namespace qb::analysis {
namespace {

using protocol::Issue;
using protocol::Span;
using protocol::Trace;

constexpr std::string_view kHintGenericNPlusOne =
    "Load the related rows with the parent rows (a join, or one batched query) instead of one query per row.";
constexpr std::string_view kHintSqlalchemyNPlusOne =
    "Load the related rows in one extra query: add `selectinload()` for this relationship to the select() that "
    "produced these rows.";
constexpr std::string_view kHintSqlalchemyNPlusOneById =
    "Load the related object in the same query: add `joinedload()` for this relationship to the select() that "
    "produced these rows (or `selectinload()` for one extra query).";
constexpr std::string_view kHintDjangoNPlusOne =
    "Load the related rows in one extra query: add `prefetch_related()` for this reverse or many-to-many relation "
    "to the queryset that produced these rows.";
constexpr std::string_view kHintDjangoNPlusOneById =
    "Load the related object in the same query: add `select_related()` for this ForeignKey to the queryset that "
    "produced these rows.";
constexpr std::string_view kGraphqlSuffix =
    " In GraphQL, a resolver runs once per object: batch these lookups with a DataLoader (strawberry.dataloader), "
    "or prefetch in the parent resolver.";
constexpr std::string_view kHintDuplicates = "Run the query once and reuse the result, or cache it for the request.";
constexpr std::string_view kHintSlow = "Check the query plan (`EXPLAIN`) and add an index or narrow the query.";
constexpr std::string_view kHintLeadingWildcard =
    "Its LIKE pattern starts with %: no index on the column helps, so the database reads every row. Match the start "
    "instead (startswith), or index the column for searching: a trigram index (PostgreSQL's pg_trgm) or full-text "
    "search.";

// Views into the spans' attributes, or into `owned` for attribute values that are not strings.
struct Group {
  std::string_view alias;
  std::string_view fingerprint;
  std::span<const Span* const> spans;
};

struct QueryGroups {
  std::vector<Group> groups;       // in the order of their first span
  std::vector<const Span*> spans;  // grouped, each group's in trace order
  std::deque<std::string> owned;   // never moves its strings, so views into them stay valid
};

// The text of an attribute as attr_text gives it: a view of the string value, else of a copy kept
// in `owned`.
std::string_view text_of(const json::Value* value, std::deque<std::string>& owned) {
  if (value != nullptr) {
    if (const std::string* s = value->as_string()) return *s;
  }
  return owned.emplace_back(attr_text(value));
}

// A trace's queries grouped in a few arrays rather than a map of strings to lists: a loop of
// single statements (an UPDATE per row, with the row in its text) makes a group per span, so a
// group must cost no allocation of its own.
void group_queries(const Trace& trace, QueryGroups& out) {
  constexpr std::uint32_t kEmpty = UINT32_MAX;
  std::vector<std::uint32_t> slots;  // group indices, open addressing; sized at the first query
  std::size_t mask = 0;
  std::vector<std::pair<const Span*, std::uint32_t>> members;  // each SQL span and its group
  std::string alias_scratch;
  std::string fingerprint_scratch;
  for (const Span& span : trace.spans) {
    // Kinds compare as views, which check the length first: a std::string compared with a literal
    // calls memcmp for every span.
    if (std::string_view(span.kind) != "sql") continue;
    if (slots.empty()) {
      std::size_t capacity = 8;
      while (capacity < trace.spans.size() * 2) capacity *= 2;
      slots.assign(capacity, kEmpty);
      mask = capacity - 1;
      members.reserve(trace.spans.size());
    }
    const json::Value* alias_value = find_attr(span.attrs, "db.alias");
    const json::Value* fingerprint_value = find_attr(span.attrs, "db.fingerprint");
    const bool aliased = truthy(alias_value);
    const std::string_view alias = aliased ? attr_text_view(alias_value, alias_scratch) : std::string_view("default");
    const std::string_view fingerprint = attr_text_view(fingerprint_value, fingerprint_scratch);
    // A loop runs one statement many times in a row: then the previous span's group is this one's,
    // found without hashing the statement.
    if (!members.empty()) {
      const Group& previous = out.groups[members.back().second];
      if (previous.fingerprint == fingerprint && previous.alias == alias) {
        members.emplace_back(&span, members.back().second);
        continue;
      }
    }
    const std::size_t hash =
        std::hash<std::string_view>()(alias) * 0x9E3779B97F4A7C15ULL ^ std::hash<std::string_view>()(fingerprint);
    std::size_t i = hash & mask;
    while (slots[i] != kEmpty) {
      const Group& g = out.groups[slots[i]];
      if (g.alias == alias && g.fingerprint == fingerprint) break;
      i = (i + 1) & mask;
    }
    if (slots[i] == kEmpty) {
      slots[i] = static_cast<std::uint32_t>(out.groups.size());
      // Texts in the scratch buffers are kept for as long as the groups.
      const bool alias_kept = aliased && alias_value->as_string() == nullptr;
      const bool fingerprint_kept = fingerprint_value == nullptr || fingerprint_value->as_string() == nullptr;
      out.groups.push_back(Group{alias_kept ? std::string_view(out.owned.emplace_back(alias)) : alias,
                                 fingerprint_kept ? std::string_view(out.owned.emplace_back(fingerprint)) : fingerprint,
                                 {}});
    }
    members.emplace_back(&span, slots[i]);
  }

  std::vector<std::size_t> starts(out.groups.size() + 1, 0);
  for (const auto& [span, group] : members) ++starts[group + 1];
  for (std::size_t g = 1; g < starts.size(); ++g) starts[g] += starts[g - 1];
  out.spans.resize(members.size());
  std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
  for (const auto& [span, group] : members) out.spans[next[group]++] = span;
  const std::span<const Span* const> all(out.spans);
  for (std::size_t g = 0; g < out.groups.size(); ++g) {
    out.groups[g].spans = all.subspan(starts[g], starts[g + 1] - starts[g]);
  }
}

bool has_leading_wildcard(const Span& span) {
  std::string statement = attr_text(span.attrs.find("db.statement"));
  if (!patterns::like_keyword().search(statement)) return false;
  if (const json::Value* params = span.attrs.find("db.params")) {
    if (const json::Array* list = params->as_array()) {
      for (const json::Value& p : *list) {
        const std::string* s = p.as_string();
        if (s != nullptr && !s->empty() && s->front() == '%') return true;
      }
    }
  }
  return patterns::like_leading_wildcard().search(statement);
}

std::string_view n_plus_one_hint(const Span& first, bool finds_by_id) {
  std::string client = attr_text(first.attrs.find("db.client"));
  if (client == "sqlalchemy") return finds_by_id ? kHintSqlalchemyNPlusOneById : kHintSqlalchemyNPlusOne;
  if (client == "django") return finds_by_id ? kHintDjangoNPlusOneById : kHintDjangoNPlusOne;
  return kHintGenericNPlusOne;
}

}  // namespace

std::size_t distinct_origins(std::span<const Span* const> spans) {
  std::deque<std::string> owned;
  std::vector<std::string_view> origins;
  origins.reserve(spans.size());
  for (const Span* span : spans) origins.push_back(text_of(find_attr(span->attrs, "code.origin"), owned));
  std::sort(origins.begin(), origins.end());
  return static_cast<std::size_t>(std::unique(origins.begin(), origins.end()) - origins.begin());
}

std::vector<Issue> query_rules(const Trace& trace, const protocol::Thresholds& thresholds) {
  std::vector<Issue> issues;
  const std::uint64_t n = thresholds.n_plus_one < 0 ? 0 : static_cast<std::uint64_t>(thresholds.n_plus_one);
  const std::int64_t slow_limit = ms_to_micros(thresholds.slow_sql_ms);
  const bool graphql = trace.attrs.contains("graphql.operation");
  const std::string* view = find_string(trace.attrs, "code.view");

  QueryGroups grouped;
  group_queries(trace, grouped);
  for (const Group& group : grouped.groups) {
    const std::span<const Span* const> spans = group.spans;
    const Span& first = *spans.front();
    std::vector<const Span*> slow;
    for (const Span* span : spans) {
      if (span->duration >= slow_limit) slow.push_back(span);
    }
    // Only a SELECT can be an N+1 or a duplicate; anything else needs a slow span to be reported.
    const bool selects = starts_with_select(group.fingerprint);
    if (!selects && slow.empty()) continue;

    std::string label;
    if (group.alias != "default") label.append(group.alias).push_back('|');
    label.append(group.fingerprint);
    std::optional<std::string> culprit = culprit_of(spans);

    bool all_hashed = true;
    std::vector<std::string_view> hashes;
    if (selects) {
      hashes.reserve(spans.size());
      for (const Span* span : spans) {
        const json::Value* hash = find_attr(span->attrs, "db.params_hash");
        if (hash == nullptr || hash->is_null()) all_hashed = false;
        hashes.push_back(text_of(hash, grouped.owned));
      }
    }
    std::vector<std::string_view> hash_views;
    if (selects && all_hashed) hash_views.assign(hashes.begin(), hashes.end());
    const TextCounts hash_counts(std::move(hash_views));
    const std::uint64_t distinct_hashes = hash_counts.distinct();
    const bool finds_by_id = selects && patterns::where_id().search(group.fingerprint);

    if (!culprit && distinct_hashes >= n && selects && finds_by_id && view != nullptr) {
      culprit = fmt::format("{} (in library code)", *view);
    }
    const std::optional<std::string> stripped = strip_line_numbers(culprit);
    auto fingerprint = [&](std::string_view kind) {
      return issue_fingerprint(kind, {std::string_view(label), stripped ? std::optional<std::string_view>(*stripped)
                                                                        : std::nullopt});
    };

    bool n_plus_one = false;
    if (selects && culprit &&
        (distinct_hashes >= n || (spans.size() >= n && distinct_origins(spans) == 1 && finds_by_id))) {
      std::string hint(n_plus_one_hint(first, finds_by_id));
      if (graphql) hint.append(kGraphqlSuffix);
      issues.push_back(new_issue(fingerprint("n+1"), "n+1",
                                 fmt::format("N+1: {} similar queries \u00b7 {}", spans.size(), first.name), culprit,
                                 std::move(hint), spans.size(), span_ids_of(spans)));
      n_plus_one = true;
    }

    if (!n_plus_one && all_hashed && selects && culprit) {
      std::vector<const Span*> repeated;
      for (std::size_t i = 0; i < spans.size(); ++i) {
        if (hash_counts.count(hashes[i]) > 1) repeated.push_back(spans[i]);
      }
      if (!repeated.empty()) {
        issues.push_back(new_issue(fingerprint("duplicates"), "duplicates",
                                   fmt::format("Duplicate queries: {} identical \u00b7 {}", repeated.size(), first.name),
                                   culprit, std::string(kHintDuplicates), repeated.size(), span_ids_of(repeated)));
      }
    }

    if (!slow.empty()) {
      std::int64_t longest = INT64_MIN;
      for (const Span* span : slow) longest = std::max(longest, span->duration);
      std::string hint(kHintSlow);
      if (std::any_of(slow.begin(), slow.end(), [](const Span* s) { return has_leading_wildcard(*s); })) {
        hint.push_back(' ');
        hint.append(kHintLeadingWildcard);
      }
      issues.push_back(new_issue(fingerprint("slow-sql"), "slow-sql",
                                 fmt::format("Slow query: {} ms \u00b7 {}", round_ms(longest), first.name),
                                 culprit_of(slow), std::move(hint), slow.size(), span_ids_of(slow)));
    }
  }
  return issues;
}

}  // namespace qb::analysis
