#pragma once
// The span tree of a trace view: one line per span, or per run of repeated sibling spans folded
// into one line ("sql SELECT book ×12 · 24.0 ms"), indented by depth. Unless the whole tree is
// asked for, only the branches that hold an issue or an error, or that took a tenth of the trace's
// time or more, are shown; the rest is summed up in one closing note. At most 80 lines.
//
// Documents come from outside, so the tree may be anything: spans naming missing or repeated
// parents, parent cycles (those spans are reached from no root and appear nowhere), or a chain
// 100,000 spans deep. Every walk here uses an explicit stack and the whole section costs time
// linear in the number of spans (and their issue marks).

#include <string>
#include <string_view>

#include "json/value.hpp"

namespace qb::mcp {

// A span's statement label: its db.fingerprint attribute, else db.statement, else its name, the
// first that is a non-empty text; "" when none is. Not shortened.
[[nodiscard]] std::string_view span_label(const json::Value& span);

// "tree:" (whole) or "tree (issues, errors and the slow branches):", a line per shown group and,
// when spans were left out, "  … N more spans · D" (with a pointer to focus=tree unless whole).
// A trace without spans gives the header and one line break.
[[nodiscard]] std::string tree_section(const json::Value& doc, bool whole);

}  // namespace qb::mcp
