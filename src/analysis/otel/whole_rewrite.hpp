#pragma once
// The OpenTelemetry mapping by a full rewrite: the document is parsed, its span entries of kind
// "otel" are mapped in the tree, and the whole tree is written again and read back as the typed
// trace. It takes any document the reader takes; normalize_otel_spans uses it whenever the faster
// splice (span_splice.hpp) cannot show that it would give the same bytes.

#include "protocol/trace.hpp"

namespace qb::analysis::otel {

// Does what normalize_otel_spans promises (normalize.hpp), whether or not the typed trace holds a
// span of kind "otel": on a text that does not parse, or a rewritten document that does not read
// back as a Trace, nothing changes. Never fails.
void rewrite_whole_document(protocol::ReceivedTrace& received);

}  // namespace qb::analysis::otel
