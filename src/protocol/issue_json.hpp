#pragma once
// The JSON text of a trace's issues, as the analysis splices it into the document under "issues".
// Unlike JSON built from parsed values (sorted keys), each issue object keeps the declaration order
// of Issue, so the stored text reads back into equal Issue values.

#include <string>
#include <vector>

#include "protocol/trace.hpp"

namespace qb::protocol {

// One compact array, one object per issue in the order given, each with all eight keys in the
// order fingerprint, fingerprint_version, kind, title, culprit, hint, count, span_ids; an absent
// culprit or hint is null. No white space. Strings escape exactly '"', '\\' and bytes below 0x20;
// '/', DEL and non-ASCII bytes are written raw. Integers in plain decimal, full int64 range.
//
// Returns plain text: the writer only appends to a growing buffer, so the writer error that the
// format allows for never happens here and callers have nothing to handle.
[[nodiscard]] std::string issues_to_json(const std::vector<Issue>& issues);

}  // namespace qb::protocol
