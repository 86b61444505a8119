#pragma once
// The full-text rows of the logs that a transaction writes, held until it ends and then written
// together. Each peers insert runs in a statement journal of its own (its tally triggers), and at
// each one FTS5 writes the terms it holds out as a new segment of its index: row by row, every
// trace's logs became a segment, and writing and merging those took a seventh of the writer's time
// on a store of 300,000 traces. Held to the transaction's end, its logs make one segment.

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "store/sqlite/connection.hpp"
#include "store/store_error.hpp"

namespace qb::store {

class PendingLogText {
 public:
  // Holds the full-text row of the logs row `rowid`. The texts are not copied: they must outlive
  // the next write() or clear().
  void add(std::int64_t rowid, std::string_view message, std::string_view logger);

  // Writes the rows held, in the order they came, and forgets them; on error they are forgotten as
  // well, the caller rolling back. Due before anything deletes logs rows (their full-text rows go
  // with them and must be there by then) and before the transaction or savepoint that wrote them ends.
  [[nodiscard]] std::expected<void, StoreError> write(sqlite::Connection& connection);

  // Forgets the rows held, for a transaction or savepoint rolled back.
  void clear() { rows_.clear(); }

 private:
  struct Row {
    std::int64_t rowid;
    std::string_view message;
    std::string_view logger;
  };
  std::vector<Row> rows_;
};

}  // namespace qb::store
