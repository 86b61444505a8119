#pragma once
// The store file and the writer's handle on it. The file is named after the schema version, so a
// program that speaks another version of the schema uses another file; a file of the right name
// whose recorded version differs (or cannot be read) is emptied and rebuilt when opened.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "store/sqlite/connection.hpp"
#include "store/store_error.hpp"
#include "store/write/log_bound.hpp"
#include "store/write/log_extra_keys.hpp"

namespace qb::store {

inline constexpr std::uint64_t kDefaultMaxTraces = 2000;
// Rotation deletes a tenth of the limit at a time; on a store of 100,000 traces that is 10,000
// traces in one transaction, some 300 MiB of log in one commit (every index page they touch),
// beyond the reach of the log's checkpoint, and seconds of the writer's time. So one transaction
// deletes at most this many, the oldest first, and the transactions after it go on with the rest.
inline constexpr std::int64_t kMostPrunedAtOnce = 1000;

// A read index (see schema.hpp) the file lacked when it was opened, and the SQL that makes it.
struct PendingIndex {
  std::string name;
  std::string sql;
};

// The writer's handle: the one connection that writes traces, the trace limit and the rotation
// counter. Owned by the writer thread for the agent's life and used only there; move-only, and the
// connection closes when the Store dies. The counters live here, not in the file: a new agent starts
// with the limit 2000 and a count of 0. The Store also keeps the write-ahead log bounded (LogBound),
// checking it after each batch.
class Store {
 public:
  // Made by open_store; a test may wrap a connection of its own (say, one without logs_fts).
  Store(sqlite::Connection connection, bool full_text)
      : connection_(std::move(connection)),
        log_(std::make_unique<LogBound>(connection_.get())),
        full_text_(full_text) {}
  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) noexcept = default;
  ~Store() {
    if (connection_.get() != nullptr) sqlite3_wal_hook(connection_.get(), nullptr, nullptr);  // log_ goes first
  }

  [[nodiscard]] sqlite::Connection& connection() { return connection_; }

  // The trace limit rotation keeps the store at; a new value applies from the next write_batch on.
  // Any value is taken (0 empties the store at each batch); a signed limit from an SDK is taken with
  // the same 64 bits.
  [[nodiscard]] std::uint64_t max_traces() const { return max_traces_; }
  void set_max_traces(std::uint64_t limit) { max_traces_ = limit; }

  // Traces written since the last pruning (see write_batch).
  [[nodiscard]] std::uint64_t written_since_pruning() const { return written_since_pruning_; }
  void set_written_since_pruning(std::uint64_t count) { written_since_pruning_ = count; }

  // The most traces one transaction prunes, and how many the transaction under way has pruned
  // (see write_batch); tests lower the most.
  [[nodiscard]] std::int64_t most_pruned_at_once() const { return most_pruned_at_once_; }
  void set_most_pruned_at_once(std::int64_t most) { most_pruned_at_once_ = most; }
  [[nodiscard]] std::int64_t pruned_in_transaction() const { return pruned_in_transaction_; }
  void set_pruned_in_transaction(std::int64_t count) { pruned_in_transaction_ = count; }

  // Whether the logs_fts table could be created: without it logs are stored but not full-text indexed.
  [[nodiscard]] bool full_text() const { return full_text_; }

  // The bound on the write-ahead log (see LogBound); its limit is a test's to lower.
  [[nodiscard]] LogBound& log() { return *log_; }

  // The writer's state of log_extra_keys (see log_extra_keys.hpp).
  [[nodiscard]] LogExtraKeys& log_extra_keys() { return log_extra_keys_; }

  // The read indexes left to build after the start (see open_store), in the order they are built.
  [[nodiscard]] const std::vector<PendingIndex>& pending_indexes() const { return pending_indexes_; }
  void set_pending_indexes(std::vector<PendingIndex> indexes) { pending_indexes_ = std::move(indexes); }
  // Builds the next pending index in a transaction of its own, holding the write lock meanwhile
  // (seconds on a store of 100,000 traces: the writer does this between batches), and returns its
  // name (empty when none was pending). Built or not, it is pending no more: the reads do without
  // an index, only slower, until the next start tries again.
  [[nodiscard]] std::expected<std::string, StoreError> build_pending_index();

 private:
  sqlite::Connection connection_;
  std::unique_ptr<LogBound> log_;  // on the heap: the connection's WAL hook points to it
  std::uint64_t max_traces_ = kDefaultMaxTraces;
  std::uint64_t written_since_pruning_ = 0;
  std::int64_t most_pruned_at_once_ = kMostPrunedAtOnce;
  std::int64_t pruned_in_transaction_ = 0;
  bool full_text_ = false;
  std::vector<PendingIndex> pending_indexes_;
  LogExtraKeys log_extra_keys_;
};

// The store file in a store directory: "traces.v19.sqlite3" for schema version 19.
[[nodiscard]] std::filesystem::path store_path(const std::filesystem::path& directory);

// Opens the store file for writing, creating it (and its missing parent directories) when absent,
// in WAL mode with synchronous NORMAL, a 5 s busy time-out and a log that starts over truncated to
// 64 MiB. The read indexes a file of this version lacks are built at the open when it holds up to
// 10,000 traces, and otherwise left pending for the writer (pending_indexes()); so is log_extra_keys
// counted again, at the open or by the writer in short ranges between its transactions. A file whose recorded version is not
// exactly this program's loses every table and is rebuilt empty; a file of this version keeps all
// its rows. Every failure (directory, open, pragma, schema, version row) is returned, nothing half
// opened is left behind; only a failing full-text table is tolerated (full_text() is then false).
// `index_at_open_traces` moves that line (tests).
inline constexpr std::int64_t kIndexAtOpenTraces = 10'000;
[[nodiscard]] std::expected<Store, StoreError> open_store(const std::filesystem::path& file,
                                                         std::int64_t index_at_open_traces = kIndexAtOpenTraces);

// The text of meta's 'version' row; an error when there is no such row, it is not text, or SQLite fails.
[[nodiscard]] std::expected<std::string, StoreError> read_meta_version(sqlite::Connection& connection);

}  // namespace qb::store
