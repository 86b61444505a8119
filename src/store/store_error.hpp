#pragma once
// The one error type of the store, for writes and reads alike. The writer thread prints it and drops
// the batch; the console answers a SQLite error with 500 and a search message with 400.

#include <cstdint>
#include <string>
#include <string_view>

namespace qb::store {

struct StoreError {
  enum class Kind : std::uint8_t {
    kSqlite,  // SQLite refused a step (busy past the time-out, disk full, constraint, bad SQL) or
              // the file could not be reached: retrying later may work, the input is not at fault
    kSearch,  // the user's search text is wrong: show `message` to the user unchanged
  };
  Kind kind = Kind::kSqlite;
  int code = 0;          // SQLite's extended result code; 0 for a search message
  std::string step;      // what the store was doing when it failed ("BEGIN IMMEDIATE", "insert calls")
  std::string message;   // SQLite's (or the operating system's) message, or the search message

  [[nodiscard]] static StoreError sqlite(int code, std::string_view step, std::string_view message);
  [[nodiscard]] static StoreError search(std::string message);

  // One line for a person: "step: message" for a SQLite error, the message alone for a search.
  [[nodiscard]] std::string text() const;
};

}  // namespace qb::store
