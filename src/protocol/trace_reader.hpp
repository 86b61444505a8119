#pragma once
// Reading trace documents into their typed records, from JSON text (each element of a batch) or
// from an already parsed value (a document the analysis rewrote). Both follow one set of rules:
// object form by key (unknown keys skipped, a known key twice refused, missing fields named in
// declaration order) or array form by position (short arrays take the defaults that exist, else
// a wrong-length error), integers as signed 64-bit, optional texts null -> absent.
//
// Pure functions: no shared state, any thread. On failure nothing of the record is returned.

#include <cstddef>
#include <expected>
#include <string_view>

#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "protocol/trace.hpp"

namespace qb::protocol {

// Reads one Trace from the start of `text` with a fresh nesting budget of 128 levels; after it
// only white space may follow. Errors end with the line and column in `text`.
[[nodiscard]] std::expected<Trace, json::Error> trace_from_slice(std::string_view text);

// Reads one Trace as the reader's next value, within the nesting budget the reader has left, and
// leaves the reader just past it. For callers that read many documents out of one text with one
// reader (whose buffers then serve them all). On failure returns false and the reader holds the
// error; `out` is then partly filled and only fit to be dropped.
[[nodiscard]] bool read_trace(json::Reader& reader, Trace& out);

// Reads one Trace from a parsed value, taking it over: texts, lists and maps move into the record,
// so a caller that still needs the value passes a copy. Errors carry no position (line 0). Keys are
// met in sorted order, so of two bad values the one whose key sorts first is reported; an array
// form with more elements than the record has fields is a wrong-length error.
[[nodiscard]] std::expected<Trace, json::Error> trace_from_value(json::Value value);

}  // namespace qb::protocol
