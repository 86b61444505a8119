#pragma once
// A self-contained export of one trace: its document, the documents of the traces it is linked
// with and the related-traces answer of each, so that the trace can be viewed without the store
// (the console's snapshot route).
//
//   "agent"    the agent's version
//   "created"  when the snapshot was made, µs since the epoch
//   "format"   1
//   "related"  {id: its related-traces answer} for every trace in the snapshot
//   "root"     the id asked for
//   "traces"   {id: its document, parsed (null when the stored text is not JSON)}
//   "values"   whether values were kept

#include <expected>
#include <optional>
#include <string_view>

#include "json/value.hpp"
#include "store/read/store_reader.hpp"
#include "store/store_error.hpp"

namespace qb::store {

// At most 100 traces: the root, then the traces its related-traces answer names, in the order
// enqueued_by, called_by, sent_by, connection, enqueued, calls, delivered, connection_events, each
// once; one without a stored document is skipped. Only the root's related traces are added (their
// own related traces are named in "related" but not included). Unless `values` is true, every
// document is stripped of SQL parameters, mail bodies, user identities, extra attributes and
// stack-frame locals. None when the root has no stored document, even when other traces link to
// it. Fails only with SQLite errors, and then returns nothing partial. Changes nothing.
[[nodiscard]] std::expected<std::optional<json::Object>, StoreError> snapshot(const StoreReader& reader,
                                                                              std::string_view id, bool values);

}  // namespace qb::store
