#pragma once
// A prepared SQLite statement, owned: finalized when the Statement dies. Parameters are 1-based as in
// SQL ("?1"). Binding never fails on the spot: the first bind SQLite refuses is kept and reported by
// the next step(), so a row is bound in a straight line and checked once.
//
// Texts are copied when bound, so the caller's strings may die before the step.
// Used by one thread at a time, like its connection, which must outlive it.

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "store/sql_value.hpp"
#include "store/store_error.hpp"

namespace qb::store::sqlite {

class Statement {
 public:
  Statement() = default;
  // Takes ownership of a statement prepared on `db`; `step` names it in errors and must be a
  // string with static storage (a literal).
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::string_view step) : db_(db), stmt_(stmt), step_(step) {}

  void bind(int index, std::int64_t value);
  void bind(int index, double value);
  void bind(int index, std::string_view text);
  void bind(int index, const std::optional<std::string>& text);  // none binds NULL
  void bind(int index, const SqlValue& value);
  void bind_null(int index);

  // Runs one step: true when a row is ready to read, false when the statement is done.
  [[nodiscard]] std::expected<bool, StoreError> step();
  // Steps to the end, ignoring rows; for INSERT, UPDATE, DELETE.
  [[nodiscard]] std::expected<void, StoreError> run();
  // Makes the statement ready to run again with new parameters (the old ones are cleared).
  void reset();

  // Columns of the current row, 0-based as in SQLite's C interface.
  [[nodiscard]] std::int64_t column_int64(int column) const;
  [[nodiscard]] std::string_view column_text(int column) const;  // valid until the next step or reset
  [[nodiscard]] int column_type(int column) const;               // SQLITE_INTEGER, SQLITE_TEXT, ...

  [[nodiscard]] std::string_view step_name() const { return step_; }
  [[nodiscard]] sqlite3_stmt* get() const { return stmt_.get(); }
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  void note_bind(int rc);
  [[nodiscard]] StoreError error(int rc) const;

  struct Finalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  sqlite3* db_ = nullptr;
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
  std::string_view step_;
  int bind_error_ = SQLITE_OK;  // first refused bind since the last reset
};

}  // namespace qb::store::sqlite
