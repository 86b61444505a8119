#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "analysis/attrs.hpp"
#include "analysis/issue_model.hpp"
#include "analysis/rules.hpp"

// Work that should not happen while a database transaction holds its locks: the transaction itself
// lasting long, and HTTP calls, e-mails and task enqueues made inside it. Savepoints are nested
// inside a real transaction, so they are never reported on their own and never count as "the"
// transaction; the outermost real one decides which client's advice applies.

namespace qb::analysis {
namespace {

using protocol::Issue;
using protocol::Span;
using protocol::Trace;

struct HintPair {
  std::string_view sqlalchemy;
  std::string_view other;
};

constexpr HintPair kLongTransactionHints{
    "Rows locked inside stay locked until COMMIT: keep slow work (HTTP calls, emails, heavy Python) out of the "
    "transaction: commit first, or do it before the `with session.begin()` / transaction block.",
    "Rows locked inside stay locked until COMMIT: keep slow work (HTTP calls, emails, heavy Python) out of the "
    "`atomic()` block."};
constexpr HintPair kHttpHints{
    "The transaction stays open, holding its locks, while the other service answers: make the call before the "
    "transaction, or after the commit.",
    "The transaction stays open, holding its locks, while the other service answers: make the call before "
    "`atomic()` or in `transaction.on_commit(...)`."};
constexpr HintPair kMailHints{
    "The email goes out even if the transaction rolls back: send it after the commit.",
    "The email goes out even if the transaction rolls back: send it with `transaction.on_commit(...)`."};
constexpr HintPair kTaskHints{
    "A worker can pick the task up before COMMIT and not see the data, or run it after a rollback: enqueue it after "
    "the commit (after the transaction block, or in an `after_commit` session event).",
    "A worker can pick the task up before COMMIT and not see the data, or run it after a rollback: enqueue it with "
    "`transaction.on_commit(lambda: task.delay(...))`."};

bool is_real_transaction(const Span& span) {
  return std::string_view(span.kind) == "transaction" && !truthy(find_attr(span.attrs, "db.transaction.savepoint"));
}

// The outermost real transaction among `parent` and its ancestors, or nullptr when there is none
// or one of them defers the work to on_commit. A parent chain that comes back to a visited span
// ends the walk there.
const Span* enclosing_transaction(const Span* parent, const SpanIndex& index, std::vector<const Span*>& visited) {
  visited.clear();
  const Span* candidate = nullptr;
  for (const Span* a = parent; a != nullptr;) {
    // Chains are short; a linear check of the visited list is cheaper than hashing.
    if (std::find(visited.begin(), visited.end(), a) != visited.end()) break;
    visited.push_back(a);
    if (truthy(find_attr(a->attrs, "db.transaction.on_commit"))) return nullptr;
    if (is_real_transaction(*a)) candidate = a;
    a = a->parent_id ? index.find(*a->parent_id) : nullptr;
  }
  return candidate;
}

}  // namespace

std::vector<Issue> long_transaction_rule(const Trace& trace, const protocol::Thresholds& thresholds) {
  std::vector<Issue> issues;
  const std::int64_t limit = ms_to_micros(thresholds.long_transaction_ms);
  for (const Span& span : trace.spans) {
    if (!is_real_transaction(span) || span.duration < limit) continue;
    std::optional<std::string> origin = string_attr(span.attrs, "code.origin");
    std::string alias = attr_text(span.attrs.find("db.alias"));
    std::optional<std::string> stripped = strip_line_numbers(origin);
    const std::string* client = find_string(span.attrs, "db.client");
    const bool sqlalchemy = client != nullptr && *client == "sqlalchemy";
    issues.push_back(new_issue(
        issue_fingerprint("long-transaction", {std::string_view(alias), std::optional<std::string_view>(stripped)}),
        "long-transaction", fmt::format("Long transaction: {} ms on {}", round_ms(span.duration), alias),
        std::move(origin),
        std::string(sqlalchemy ? kLongTransactionHints.sqlalchemy : kLongTransactionHints.other), 1, {span.id}));
  }
  return issues;
}

std::vector<Issue> in_transaction_rule(const Trace& trace) {
  std::vector<Issue> issues;
  auto reportable = [](const Span& span) {
    const std::string_view kind = span.kind;
    return span.parent_id && (kind == "http.client" || kind == "task.enqueue" || kind == "mail") &&
           !truthy(find_attr(span.attrs, "task.eager"));
  };
  // Most traces hold no such span: then there is no walk to make and no index to build.
  const auto first = std::find_if(trace.spans.begin(), trace.spans.end(), reportable);
  if (first == trace.spans.end()) return issues;
  std::vector<const Span*> reported;
  reported.reserve(static_cast<std::size_t>(trace.spans.end() - first));
  for (auto it = first; it != trace.spans.end(); ++it) {
    if (reportable(*it)) reported.push_back(&*it);
  }
  const SpanIndex index = index_spans_by_id(trace.spans);

  struct Group {
    std::string_view kind;
    std::optional<std::string> culprit;
    std::string client;
    std::vector<const Span*> spans;
  };
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> group_index;
  std::vector<const Span*> visited;
  // Calls made in a loop share their parent, so the walk above it, and usually their group: the
  // previous span's answers are kept and reused when they apply.
  const Span* last_parent = nullptr;
  const Span* last_transaction = nullptr;
  bool walked = false;
  std::string key;
  std::string last_key;
  std::size_t last_group = 0;
  std::string culprit;
  std::string client_scratch;
  for (const Span* span : reported) {
    const Span* parent = index.find(*span->parent_id);
    if (!walked || parent != last_parent) {
      last_transaction = enclosing_transaction(parent, index, visited);
      last_parent = parent;
      walked = true;
    }
    const Span* transaction = last_transaction;
    if (transaction == nullptr) continue;
    const bool has_culprit = culprit_into(*span, culprit);
    const std::string_view client = attr_text_view(find_attr(transaction->attrs, "db.client"), client_scratch);
    // Length-prefixed parts, with a mark for an absent culprit: no two keys collide.
    key.clear();
    key.append(std::to_string(span->kind.size())).append(":").append(span->kind);
    key.append(has_culprit ? "+" : "-").append(std::to_string(culprit.size())).append(":");
    key.append(culprit).append(client);
    if (groups.empty() || key != last_key) {
      auto [it, inserted] = group_index.try_emplace(key, groups.size());
      if (inserted) {
        groups.push_back(Group{span->kind, has_culprit ? std::optional<std::string>(culprit) : std::nullopt,
                               std::string(client), {}});
      }
      last_group = it->second;
      last_key.swap(key);
    }
    groups[last_group].spans.push_back(span);
  }
  for (const Group& group : groups) {
    std::string_view base;
    const HintPair* hints = nullptr;
    if (group.kind == "http.client") {
      base = "HTTP call inside a transaction";
      hints = &kHttpHints;
    } else if (group.kind == "mail") {
      base = "Email sent inside a transaction";
      hints = &kMailHints;
    } else {
      base = "Task enqueued inside a transaction";
      hints = &kTaskHints;
    }
    std::optional<std::string> stripped = strip_line_numbers(group.culprit);
    issues.push_back(new_issue(
        issue_fingerprint("in-transaction", {group.kind, std::optional<std::string_view>(stripped)}),
        "in-transaction", fmt::format("{} \u00b7 {}", base, group.spans.front()->name), group.culprit,
        std::string(group.client == "sqlalchemy" ? hints->sqlalchemy : hints->other), group.spans.size(),
        span_ids_of(group.spans)));
  }
  return issues;
}

}  // namespace qb::analysis
