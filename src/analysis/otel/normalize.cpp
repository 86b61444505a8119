#include "analysis/otel/normalize.hpp"

#include <algorithm>

#include "analysis/otel/span_splice.hpp"
#include "analysis/otel/whole_rewrite.hpp"

namespace qb::analysis::otel {

void normalize_otel_spans(protocol::ReceivedTrace& received) {
  // SDK documents never use the kind: they cost one scan of the typed spans, no parse.
  const bool has_otel_span = std::any_of(received.trace.spans.begin(), received.trace.spans.end(),
                                         [](const protocol::Span& span) { return span.kind == "otel"; });
  if (!has_otel_span) return;
  // The OTLP receiver's documents are already compact and sorted: only their spans need writing.
  // Anything else (an SDK's spacing or key order, or a pair the splice cannot vouch for) is
  // parsed and written whole.
  if (splice_mapped_spans(received)) return;
  rewrite_whole_document(received);
}

}  // namespace qb::analysis::otel
