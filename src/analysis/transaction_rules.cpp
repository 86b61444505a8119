#include <algorithm>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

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

// The outermost real transaction among a span and its ancestors (through the index, so the last
// span of an id is the parent), or nullptr when there is none or one of them defers the work to
// on_commit. A walk that comes back to a span it visited ends there.
//
// Each span's answer is worked out once, from its parent's: a span that defers is dropped, above a
// dropped or transaction-holding parent it takes the parent's answer, else it is its own candidate
// when it is a real transaction. So a deep chain costs one pass, not one walk per call. A cycle
// has no parent answer to start from: walking from its span c(i), the walk meets c(i), c(i+1) ...
// c(i+k-1) and stops, so its answer is the last real transaction in that order (dropped when any
// of the cycle defers); going round the cycle twice gives every start its answer in one pass.
// Spans leading into a cycle then take answers from it as from any parent.
class EnclosingTransactions {
 public:
  EnclosingTransactions(const Trace& trace, const SpanIndex& index)
      : spans_(trace.spans.data()), index_(&index), answers_(trace.spans.size()) {}

  const Span* of(const Span* start) {
    const Answer answer = answer_of(start);
    return answer.deferred ? nullptr : answer.transaction;
  }

 private:
  enum class State : std::uint8_t { kUnknown, kOnPath, kDone };
  struct Answer {
    const Span* transaction = nullptr;
    bool deferred = false;
  };
  struct Entry {
    State state = State::kUnknown;
    Answer answer;
    std::uint32_t path_at = 0;  // while kOnPath: its place in path_
  };

  Entry& entry(const Span* span) { return answers_[static_cast<std::size_t>(span - spans_)]; }

  static bool defers(const Span& span) { return truthy(find_attr(span.attrs, "db.transaction.on_commit")); }

  // The answer of a span whose parent's answer is `above`.
  static Answer below(const Span& span, Answer above) {
    if (defers(span) || above.deferred) return {nullptr, true};
    if (above.transaction != nullptr) return above;
    return {is_real_transaction(span) ? &span : nullptr, false};
  }

  Answer answer_of(const Span* start) {
    // Up from `start` to a span already answered, a root, a missing parent or the path itself.
    path_.clear();
    const Span* a = start;
    while (a != nullptr && entry(a).state == State::kUnknown) {
      entry(a).state = State::kOnPath;
      entry(a).path_at = static_cast<std::uint32_t>(path_.size());
      path_.push_back(a);
      a = a->parent_id ? index_->find(*a->parent_id) : nullptr;
    }
    std::size_t tail = path_.size();  // path_[0, tail) takes answers from above, in reverse
    Answer above;
    if (a != nullptr && entry(a).state == State::kDone) {
      above = entry(a).answer;
    } else if (a != nullptr) {
      tail = entry(a).path_at;
      answer_cycle(std::span<const Span* const>(path_).subspan(tail));
      above = entry(a).answer;
    }
    for (std::size_t i = tail; i-- > 0;) {
      Entry& e = entry(path_[i]);
      e.answer = below(*path_[i], above);
      e.state = State::kDone;
      above = e.answer;
    }
    return entry(start).answer;
  }

  // `cycle[j]`'s parent is cycle[j + 1], the last one's is cycle[0].
  void answer_cycle(std::span<const Span* const> cycle) {
    const bool deferred = std::any_of(cycle.begin(), cycle.end(), [](const Span* c) { return defers(*c); });
    const std::size_t k = cycle.size();
    const Span* last = nullptr;  // the last real transaction met going round from cycle[0]
    for (std::size_t j = 0; j < 2 * k; ++j) {
      const Span* c = cycle[j % k];
      if (j >= k) {
        Entry& e = entry(c);
        e.answer = deferred ? Answer{nullptr, true} : Answer{last, false};
        e.state = State::kDone;
      }
      if (is_real_transaction(*c)) last = c;
    }
  }

  const Span* spans_;  // answers_ is indexed by a span's place in the trace
  const SpanIndex* index_;
  std::vector<Entry> answers_;
  std::vector<const Span*> path_;
};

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
  EnclosingTransactions transactions(trace, index);
  std::string key;
  std::string last_key;
  std::size_t last_group = 0;
  std::string culprit;
  std::string client_scratch;
  for (const Span* span : reported) {
    const Span* parent = index.find(*span->parent_id);
    const Span* transaction = parent != nullptr ? transactions.of(parent) : nullptr;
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
