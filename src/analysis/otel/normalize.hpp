#pragma once
// The OpenTelemetry mapping of a whole received document. The OTLP receiver writes every span it
// assembles with kind "otel", its OpenTelemetry name and attributes; the issue rules, the call
// classification, the store and the cloud speak the agent's own kinds, names and attribute keys.
// This pass rewrites each such span (otel_to_span) before anything else looks at the document.
//
// The public entry of the mapping; the per-span mapping and the SQL text functions it is built
// from are declared in the headers included here, for the store and the tests.

#include "analysis/otel/mapped_span.hpp"
#include "analysis/otel/otel_to_span.hpp"
#include "analysis/otel/py_literal.hpp"
#include "analysis/otel/sql_text.hpp"
#include "protocol/trace.hpp"

namespace qb::analysis::otel {

// When the typed trace holds a span of kind "otel", maps every span entry of kind "otel" in the
// document text and replaces both the typed trace and the text: the text becomes compact JSON with
// the keys of every object sorted, every value written anew. A mapped span whose convention found
// a failure gets status "error". Documents without such a span are not even parsed, and keep their
// bytes. On any failure (a text that does not parse, a rewritten document that does not read back
// as a Trace) nothing changes at all: the trace goes on to the rules unmapped. Never fails.
void normalize_otel_spans(protocol::ReceivedTrace& received);

}  // namespace qb::analysis::otel
