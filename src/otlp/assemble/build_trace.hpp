#pragma once
// One trace document from the spans of a pending trace that share a local root: its kind, role
// and name from the root's attributes (HTTP, RPC, messaging or a plain command), a fixed set of
// attributes copied into the document's, and the span entries and error records of the group.
// Pure function; it runs inside a flush of the span assembler.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "json/value.hpp"
#include "otlp/assemble/ids.hpp"
#include "otlp/assemble/span_record.hpp"

namespace qb::otlp {

// The document of the group whose local root is `root` (id `root_id`). `group` lists the group's
// span ids, the root's among them, each present in `spans`. The document id is stable: the low 64
// bits of the trace id with the root's span id, so that a trace flushed again after late spans
// replaces its earlier documents in the store.
[[nodiscard]] json::Value build_trace(Uint128 trace_id, const SpanRecord& root, std::uint64_t root_id,
                                      std::span<const std::uint64_t> group, const SpanMap& spans);

// Copies into `attrs` under `destination` the value (of any type, null included) of the first of
// `sources` that `root_attrs` holds; changes nothing when it holds none of them.
void copy_first(json::Object& attrs, const json::Object& root_attrs, std::string_view destination,
                std::initializer_list<std::string_view> sources);

}  // namespace qb::otlp
