#pragma once
// For the store's tests: how much a read made SQLite do, counted as the steps of its virtual
// machine over every statement it ran. Unlike a time, the count does not depend on the machine or
// its load, and an index seek costs the same steps whatever lies before the key it finds, so a read
// that walks only a range of the store takes the same count whatever lies outside the range.

#include <sqlite3.h>

#include <atomic>
#include <cstdint>

namespace qb::store::testing {

// Counts the steps of the statements of every connection opened while it lives (on any thread).
// One at a time: it registers itself as an extension of every new connection of the process.
class CountedSteps {
 public:
  CountedSteps() {
    total().store(0);
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&install));
  }
  CountedSteps(const CountedSteps&) = delete;
  CountedSteps& operator=(const CountedSteps&) = delete;
  ~CountedSteps() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&install)); }

  // The steps since the last call (or since it was made).
  [[nodiscard]] std::int64_t take() { return total().exchange(0); }

 private:
  static std::atomic<std::int64_t>& total() {
    static std::atomic<std::int64_t> steps{0};
    return steps;
  }
  // A statement that ends (runs to its end, is reset or finalized) adds its steps.
  static int on_trace(unsigned type, void* /*context*/, void* stmt, void* /*ns*/) {
    if (type == SQLITE_TRACE_PROFILE) {
      total() += sqlite3_stmt_status(static_cast<sqlite3_stmt*>(stmt), SQLITE_STMTSTATUS_VM_STEP, 1);
    }
    return 0;
  }
  static int install(sqlite3* db, const char** /*error*/, const sqlite3_api_routines* /*api*/) {
    sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, &on_trace, nullptr);
    return SQLITE_OK;
  }
};

}  // namespace qb::store::testing
