#pragma once
// call_via for every Redis command of one trace: why each ran, with each span's answer worked out
// once. The walk up a command's ancestors stops at the nearest cache or task.enqueue span; every
// span the walk passes on the way has the same answer as the command, so it is kept per span and
// a later walk that reaches such a span stops there. A chain of commands thus costs one pass, not
// one walk per command, and a cycle of parent ids is found by a mark per span instead of a step
// count. The parent of an id is the first span of the trace with that id, as for call_via.

#include <cstdint>
#include <string_view>
#include <vector>

#include "analysis/issue_model.hpp"
#include "protocol/trace.hpp"

namespace qb::analysis::detail {

// Borrows the trace, which must outlive it and not change; one thread.
class CallVia {
 public:
  explicit CallVia(const protocol::Trace& trace);
  // kViaDirect, kViaCache or kViaTask: the same as call_via(trace, span). The span need not be one
  // of the trace's: only its parent id is read.
  [[nodiscard]] std::string_view of(const protocol::Span& span);

 private:
  enum class Reason : std::uint8_t { kUnknown, kOnPath, kDirect, kCache, kTask };
  [[nodiscard]] Reason reason_above(const protocol::Span* start);
  [[nodiscard]] Reason& reason(const protocol::Span* span) {
    return reasons_[static_cast<std::size_t>(span - spans_)];
  }

  const protocol::Span* spans_;  // reasons_ is indexed by a span's place in the trace
  SpanIndex first_by_id_;
  std::vector<Reason> reasons_;  // of the walk that starts at the span (the span included)
  std::vector<const protocol::Span*> path_;
};

}  // namespace qb::analysis::detail
