#pragma once
// The store's read handle and the one connection each read opens. A read opens its own connection,
// runs its statements and closes it when it returns, on success and on every error alike; nothing
// is pooled. SQLite's locking, the write-ahead log and a 5 s busy time-out arbitrate between the
// readers and the writer thread, so the reads take no lock of their own.

#include <expected>
#include <filesystem>
#include <utility>

#include "store/sqlite/connection.hpp"
#include "store/store_error.hpp"

namespace qb::store {

// The store file's path, nothing else: made once per server (console, MCP) and shared by every read
// thread without synchronisation, since it never changes.
class StoreReader {
 public:
  explicit StoreReader(std::filesystem::path path) : path_(std::move(path)) {}
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Copies the path; does not touch the file.
[[nodiscard]] StoreReader new_store_reader(const std::filesystem::path& path);

// A connection for one read: read-write with create (a missing file is created empty, and the read
// then fails at its first statement with "no such table"), URI names, no SQLite mutex, a 5 s busy
// time-out, the SQL function qb_attr (detail/attr_function.hpp) and no other setting (the journal
// mode belongs to the file), except that its close never checkpoints: the write-ahead log is left
// for the writer to fold back. A path holding a NUL byte,
// which SQLite cannot be given, is an error of the SQLite kind.
[[nodiscard]] std::expected<sqlite::Connection, StoreError> open_reader(const std::filesystem::path& path);
[[nodiscard]] inline std::expected<sqlite::Connection, StoreError> open_reader(const StoreReader& reader) {
  return open_reader(reader.path());
}

}  // namespace qb::store
