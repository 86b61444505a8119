#pragma once
// One trace document from the spans of a pending trace that share a local root: its kind, role
// and name from the root's attributes (HTTP, RPC, messaging or a plain command), a fixed set of
// attributes copied into the document's, and the span entries and error records of the group.
// It runs inside a flush of the span assembler and writes the document's JSON text directly, from
// the texts its spans were given when their requests were decoded.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "otlp/assemble/ids.hpp"
#include "otlp/assemble/span_record.hpp"

namespace qb::otlp {

// One span of a document's group: its id, and its record in the pending trace.
struct GroupSpan {
  std::uint64_t id = 0;
  const SpanRecord* record = nullptr;
};

// Room that writing documents reuses from one document to the next.
struct DocumentScratch {
  std::vector<std::pair<std::uint64_t, const GroupSpan*>> entries;  // with the start each is sorted by
  std::string text;
};

// Appends the document of the group whose local root is `root`, compact, with its keys sorted, as
// the JSON writer writes it. `group` lists the group's spans, the root among them. The document id
// is stable: the low 64 bits of the trace id with the root's span id, so that a trace flushed
// again after late spans replaces its earlier documents in the store.
void append_trace(std::string& out, Uint128 trace_id, GroupSpan root, std::span<const GroupSpan> group,
                  DocumentScratch& scratch);

// The same document as a JSON value, for a group given as span ids, each present in `spans`.
[[nodiscard]] json::Value build_trace(Uint128 trace_id, const SpanRecord& root, std::uint64_t root_id,
                                      std::span<const std::uint64_t> group, const SpanMap& spans);

// Copies into `attrs` under `destination` the value (of any type, null included) of the first of
// `sources` that `root_attrs` holds; changes nothing when it holds none of them.
void copy_first(json::Object& attrs, const json::Object& root_attrs, std::string_view destination,
                std::initializer_list<std::string_view> sources);

}  // namespace qb::otlp
