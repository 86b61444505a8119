#pragma once
// The store file as an SDK or the console reads it: one-column queries through a read-only SQLite
// connection of the test's own, for end-to-end tests to check what the agent stored.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qb::e2e {

// Every row of a one-column query on the store file, through a read-only connection of the test's.
inline std::vector<std::string> query(const std::filesystem::path& file, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        rows.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
    } else if (sqlite3_errcode(db) != SQLITE_ERROR || !std::string(sqlite3_errmsg(db)).starts_with("no such table")) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);  // a wrong query must not pass as "no rows"
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return rows;
}


}  // namespace qb::e2e
