/*
 * Queues log rows as views and later inserts them through one cached statement, emptying the queue
 * whether or not the inserts succeed.
 */
#include "store/write/pending_log_text.hpp"

#include <utility>

namespace qb::store {

void PendingLogText::add(std::int64_t rowid, std::string_view message, std::string_view logger) {
  rows_.push_back(Row{rowid, message, logger});
}

std::expected<void, StoreError> PendingLogText::write(sqlite::Connection& connection) {
  std::expected<void, StoreError> done;
  if (!rows_.empty()) {
    auto statement = connection.cached("INSERT INTO logs_fts (rowid, message, logger) VALUES (?1, ?2, ?3)",
                                       "insert logs_fts");
    if (!statement) done = std::unexpected(std::move(statement.error()));
    // `done` is tested before `statement` is dereferenced, so a failed prepare skips the loop, and
    // the first insert that fails ends it with its error kept for the return.
    for (auto row = rows_.begin(); done && row != rows_.end(); ++row) {
      sqlite::Statement& s = **statement;
      s.reset();  // after the row before
      s.bind(1, row->rowid);
      s.bind(2, row->message);
      s.bind(3, row->logger);
      done = s.run();
    }
  }
  rows_.clear();  // the capacity stays, for the next transaction
  return done;
}

}  // namespace qb::store
