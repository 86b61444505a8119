#include <fmt/format.h>

#include "analysis/attrs.hpp"
#include "analysis/issue_model.hpp"
#include "analysis/rules.hpp"

// A task that sat in its queue longer than the limit: its workers were all busy. Only task traces
// carry a queue wait (the SDK measures it between enqueue and pick-up).

namespace qb::analysis {
namespace {

constexpr std::string_view kHint =
    "The task waited in its queue for a worker: they were all busy. Run more workers, or give slow tasks a queue of "
    "their own so quick ones don't wait behind them.";

}  // namespace

std::vector<protocol::Issue> queue_wait_rule(const protocol::Trace& trace, const protocol::Thresholds& thresholds) {
  std::vector<protocol::Issue> issues;
  if (trace.kind != "task") return issues;
  const std::int64_t wait = int_reading(trace.attrs.find("task.queue_wait"));
  if (wait < ms_to_micros(thresholds.queue_wait_ms)) return issues;
  const std::optional<std::string> queue = string_attr(trace.attrs, "task.queue");
  std::string title = fmt::format("Queue wait: {} ms{} \u00b7 {}", round_ms(wait),
                                  queue ? fmt::format(" in {}", *queue) : std::string(), trace.name);
  issues.push_back(new_issue(
      issue_fingerprint("queue-wait", {std::string_view(trace.name), std::optional<std::string_view>(queue)}),
      "queue-wait", std::move(title), trace.name, std::string(kHint), 1, {}));
  return issues;
}

}  // namespace qb::analysis
