#pragma once
// For the store's tests: how many statements that begin with a given text the reads ran, on every
// connection the process opens while the count lives: which way a read took, how far a walk went.
// Reads on other threads meanwhile count too.

#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qb::store::testing {

class StatementCount {
 public:
  explicit StatementCount(std::string prefix) : prefix_(std::move(prefix)) {
    std::lock_guard lock(mutex());
    if (counts().empty()) sqlite3_auto_extension(reinterpret_cast<void (*)()>(install));
    counts().push_back(this);
  }
  StatementCount(const StatementCount&) = delete;
  StatementCount& operator=(const StatementCount&) = delete;
  ~StatementCount() {
    std::lock_guard lock(mutex());
    std::erase(counts(), this);
    if (counts().empty()) sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(install));
  }

  // The statements run since the count began.
  [[nodiscard]] int count() const {
    std::lock_guard lock(mutex());
    return count_;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<StatementCount*>& counts() {
    static std::vector<StatementCount*> all;
    return all;
  }
  static int install(sqlite3* db, const char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, on_statement, nullptr);
    return SQLITE_OK;
  }
  static int on_statement(unsigned, void*, void* stmt, void*) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (sql == nullptr) return 0;
    std::lock_guard lock(mutex());
    for (StatementCount* each : counts()) {
      if (std::string_view(sql).starts_with(each->prefix_)) ++each->count_;
    }
    return 0;
  }

  std::string prefix_;
  int count_ = 0;  // guarded by mutex()
};

}  // namespace qb::store::testing
