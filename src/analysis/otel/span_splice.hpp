#pragma once
// The OpenTelemetry mapping without a rewrite of the whole document. The OTLP receiver already
// writes documents compact with sorted keys (compact_text.hpp), which is what the full rewrite
// (whole_rewrite.hpp) would make of them; for such a document only the spans of kind "otel"
// change, so they alone are written anew and spliced between the untouched bytes around them,
// and the typed trace is updated in place instead of being read again.
//
// The mapping's inputs (a span's name and attributes) come from the typed trace, which the batch
// decoder read from these very bytes. The splice still checks the two against each other where it
// is cheap (span count, each span's and the trace's own scalar fields, required keys present), so
// that a pair that disagrees there takes the full rewrite.

#include "protocol/trace.hpp"

namespace qb::analysis::otel {

// When the text is one object in compact form whose "spans" is an array of span objects that
// agree with the typed spans (see above), maps every span of kind "otel" in both the text and the
// typed trace, exactly as rewrite_whole_document would, and returns true. Otherwise returns false
// and has changed nothing. Never fails otherwise.
[[nodiscard]] bool splice_mapped_spans(protocol::ReceivedTrace& received);

}  // namespace qb::analysis::otel
