#pragma once
// One statement parameter as the store binds it. Every value that reaches SQL goes through a bound
// parameter; SQL text is built only from the store's own fragments.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace qb::store {

struct SqlNull {
  friend bool operator==(SqlNull, SqlNull) = default;
};
using SqlBlob = std::vector<std::uint8_t>;

// Kinds in SQLite's order: NULL, INTEGER, REAL, TEXT, BLOB.
using SqlValue = std::variant<SqlNull, std::int64_t, double, std::string, SqlBlob>;

}  // namespace qb::store
