#pragma once
// Emptying the store: the console's DELETE of the store. The one operation of the read side that
// writes; it runs on a connection of its own while the writer thread goes on writing into the
// emptied tables.

#include <cstdint>
#include <expected>

#include "store/read/store_reader.hpp"
#include "store/store_error.hpp"

namespace qb::store {

// Deletes every row of every table but "meta" (which keeps the schema version) in one transaction
// (log_extra_keys keeps only its row that says it is exact, write/log_extra_keys.hpp),
// and returns the number of traces counted just before it began (a trace written in between is
// deleted too but not counted). Tables, indexes, the full-text table's definition and the file's
// size stay. Either every table is emptied or, on any failure (a store busy past the 5 s time-out,
// a file without the schema), none is, and the error is of the SQLite kind. Any thread.
[[nodiscard]] std::expected<std::int64_t, StoreError> clear_store(const StoreReader& reader);

}  // namespace qb::store
