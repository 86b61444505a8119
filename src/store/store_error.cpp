/*
 * Builds the store's errors, copying the views a SQLite error is given so that it owns its text,
 * and joins step and message only when there is a step.
 */
#include "store/store_error.hpp"

namespace qb::store {

StoreError StoreError::sqlite(int code, std::string_view step, std::string_view message) {
  return StoreError{Kind::kSqlite, code, std::string(step), std::string(message)};
}

StoreError StoreError::search(std::string message) {
  return StoreError{Kind::kSearch, 0, {}, std::move(message)};
}

std::string StoreError::text() const {
  if (kind == Kind::kSearch || step.empty()) return message;
  std::string out = step;
  out += ": ";
  out += message;
  return out;
}

}  // namespace qb::store
