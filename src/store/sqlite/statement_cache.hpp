#pragma once
// Prepared statements kept across uses, keyed by their SQL text: the writer runs the same few
// INSERTs for every row of every trace, and preparing costs more than binding and stepping.
// Least recently used statements are finalized when the cache is full. A statement handed out is
// reset (parameters cleared) when its CachedStatement dies, and is never evicted while handed out.
//
// Belongs to one connection (which must outlive it) and to the thread that uses that connection.

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite/statement.hpp"
#include "store/store_error.hpp"

namespace qb::store::sqlite {

class StatementCache;

// A cached statement on loan; behaves as a pointer to the Statement.
class CachedStatement {
 public:
  CachedStatement(CachedStatement&& other) noexcept : entry_(other.entry_) { other.entry_ = nullptr; }
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  ~CachedStatement();

  Statement* operator->() const;
  Statement& operator*() const;

 private:
  friend class StatementCache;
  explicit CachedStatement(void* entry) : entry_(entry) {}
  void* entry_;
};

class StatementCache {
 public:
  explicit StatementCache(std::size_t capacity) : capacity_(capacity) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The statement for `sql`, prepared on `db` on first use. `sql` and `step` must have static
  // storage (literals): the cache keeps them as keys and names.
  [[nodiscard]] std::expected<CachedStatement, StoreError> get(sqlite3* db, std::string_view sql, std::string_view step);

  [[nodiscard]] std::size_t size() const { return entries_.size(); }

  // Finalizes every statement not on loan (before the connection closes).
  void clear();

 private:
  struct Entry {
    std::string_view sql;
    Statement statement;
    std::uint64_t last_used = 0;
    bool on_loan = false;
  };
  friend class CachedStatement;

  std::size_t capacity_;
  std::uint64_t clock_ = 0;
  std::vector<std::unique_ptr<Entry>> entries_;
};

}  // namespace qb::store::sqlite
