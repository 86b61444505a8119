#pragma once
// call_via for code that classifies many spans of one trace: the parent walk through an index of
// span ids (first span of an id wins, as for CallClassifier) built on the first walk and kept in
// `first_by_id` for the next ones. Same results as call_via; the trace must outlive the index.

#include <optional>
#include <string_view>

#include "analysis/issue_model.hpp"
#include "protocol/trace.hpp"

namespace qb::analysis::detail {

[[nodiscard]] std::string_view call_via_indexed(const protocol::Trace& trace, const protocol::Span& span,
                                                std::optional<SpanIndex>& first_by_id);

}  // namespace qb::analysis::detail
