#pragma once
// qb_attr(json, key): what json_extract(json, '$."key"') gives, read quicker. The reads take the
// attributes that the pages group by (a service's role, a task's queue, a GraphQL operation) out of
// each trace's `attrs` text, up to four of a trace in one statement: SQLite's JSON parser spends some
// microseconds a trace on it, a third of a read of every trace. This one checks the whole text in
// one pass without building anything, keeps what it found of the last text for the next call on
// the same row, and hands every case it does not settle itself (an escape in the value or in a key,
// a number that is not a plain integer, an object or array value, a text that is not an object or
// that it refuses) to SQLite's own operator, so that value, type and errors stay SQLite's.

#include <sqlite3.h>

namespace qb::store::detail {

// Adds qb_attr to the connection. Fails only when SQLite is out of memory (the result code).
[[nodiscard]] int add_attr_function(sqlite3* db);

}  // namespace qb::store::detail
