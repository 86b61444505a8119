#pragma once
// One stored trace document, as the text the writer stored: the trace as received, with the
// analysis's issues inserted. The console's trace route returns it as it is, the MCP tools parse
// it, snapshots strip it.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "store/read/store_reader.hpp"
#include "store/store_error.hpp"

namespace qb::store {

// The `doc` of the trace with this id, byte for byte (not parsed, not checked for UTF-8); none when
// no trace has the id. Fails only with SQLite errors: the store cannot be opened or read, or the
// stored value is not text. Opens its own connection and changes nothing.
[[nodiscard]] std::expected<std::optional<std::string>, StoreError> trace_doc(const StoreReader& reader,
                                                                              std::string_view id);
// The same on the caller's connection, for reads that run many statements.
[[nodiscard]] std::expected<std::optional<std::string>, StoreError> trace_doc(sqlite::Connection& connection,
                                                                              std::string_view id);

}  // namespace qb::store
