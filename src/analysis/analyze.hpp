#pragma once
// The analysis of one received trace: every issue rule over the typed trace, and the issues found
// written into the document's text. Runs on the writer thread, one trace at a time; keeps no state
// between calls.

#include <vector>

#include "protocol/hello.hpp"
#include "protocol/trace.hpp"

namespace qb::analysis {

// Maps OpenTelemetry-born spans, finds the trace's issues and, when there is at least one, makes
// them the trace's issues, typed and in the text. The text then becomes one compact object whose
// top-level keys are sorted, every value but "issues" copied byte for byte as received. A text
// that is not one JSON object (the array form) keeps its bytes; the typed issues still change.
// A trace without issues keeps its text and typed issues (those the SDK sent) untouched.
// Never fails.
void analyze_trace(protocol::ReceivedTrace& received, const protocol::Thresholds& thresholds);

// Every issue of the trace: the error issues in the order of `errors`, then all others sorted by
// count, largest first, equal counts keeping rule order (query, call families, long transaction,
// in-transaction, htmx, large result, queue wait, blocking call). Issues are never merged.
[[nodiscard]] std::vector<protocol::Issue> find_issues(const protocol::Trace& trace,
                                                       const protocol::Thresholds& thresholds);

}  // namespace qb::analysis
