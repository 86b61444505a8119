#include "store/write/store_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

#include "store/write/schema.hpp"

namespace qb::store {

namespace {

std::expected<bool, StoreError> has_meta_table(sqlite::Connection& connection) {
  auto statement = connection.prepare("SELECT count(*) FROM sqlite_master WHERE name = 'meta'", "look for the meta table");
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  return *row && statement->column_int64(0) != 0;
}

std::expected<void, StoreError> drop_every_table(sqlite::Connection& connection) {
  std::vector<std::string_view> tables(kStoreTables.begin(), kStoreTables.end());
  tables.insert(tables.end(), kTallyTables.begin(), kTallyTables.end());
  for (std::string_view table : tables) {
    // Table names are the store's own constants, never input.
    const std::string sql = fmt::format("DROP TABLE IF EXISTS {}", table);
    if (auto done = connection.execute(sql, "drop a table of another schema version"); !done) return done;
  }
  return {};
}

// Indexes whose columns grew after stores were written with them: the schema's CREATE ... IF NOT
// EXISTS leaves an existing index as it is, so one of another shape is dropped and made again.
struct WidenedIndex {
  std::string_view name;
  std::string_view columns;  // as the schema text lists them
};
constexpr WidenedIndex kWidenedIndexes[] = {
    {"calls_system", "system, trace_id, key, error, duration, start, hit, family"},
};

// Read indexes that a store gets only while it holds few traces (see open_store): calls_origin, for
// which the call lists walk calls_group instead.
constexpr std::string_view kIndexesOfSmallStores[] = {"calls_origin"};

std::expected<std::string, StoreError> index_columns(sqlite::Connection& connection, std::string_view name) {
  auto statement = connection.prepare("SELECT name FROM pragma_index_info(?1) ORDER BY seqno", "read an index's columns");
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind(1, name);
  std::string columns;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return columns;
    if (!columns.empty()) columns += ", ";
    columns += statement->column_text(0);
  }
}

// The read indexes (see schema.hpp) that the file lacks, and those of another shape, as the
// statements that make them.
std::expected<std::vector<PendingIndex>, StoreError> missing_read_indexes(sqlite::Connection& connection) {
  std::vector<PendingIndex> missing;
  for (const WidenedIndex& index : kWidenedIndexes) {
    auto columns = index_columns(connection, index.name);
    if (!columns) return std::unexpected(std::move(columns.error()));
    const std::optional<std::string_view> create = index_statement(index.name);
    if (columns->empty() || *columns == index.columns || !create) continue;  // absent: the tables' part made it
    // Index names are the store's own constants, never input.
    missing.push_back({std::string(index.name), fmt::format("DROP INDEX {}; {}", index.name, *create)});
  }
  constexpr std::string_view kCreate = "CREATE INDEX IF NOT EXISTS ";
  std::string_view rest = schema_parts().read_indexes;
  while (!rest.empty()) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    if (!line.starts_with(kCreate)) continue;
    const std::string_view name = line.substr(kCreate.size(), line.find(' ', kCreate.size()) - kCreate.size());
    auto columns = index_columns(connection, name);
    if (!columns) return std::unexpected(std::move(columns.error()));
    if (columns->empty()) missing.push_back({std::string(name), std::string(line)});
  }
  return missing;
}

std::expected<std::int64_t, StoreError> trace_count(sqlite::Connection& connection) {
  auto statement = connection.prepare("SELECT count(*) FROM traces", "count the traces");
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  return *row ? statement->column_int64(0) : 0;
}

std::expected<void, StoreError> write_version(sqlite::Connection& connection) {
  auto statement = connection.prepare("INSERT OR REPLACE INTO meta (key, value) VALUES ('version', ?1)", "write the schema version");
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind(1, schema_version());
  return statement->run();
}

}  // namespace

std::filesystem::path store_path(const std::filesystem::path& directory) {
  return directory / fmt::format("traces.v{}.sqlite3", schema_version());
}

std::expected<std::string, StoreError> read_meta_version(sqlite::Connection& connection) {
  auto statement = connection.prepare("SELECT value FROM meta WHERE key = 'version'", "read the schema version");
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(StoreError::sqlite(SQLITE_NOTFOUND, "read the schema version", "no version row"));
  if (statement->column_type(0) != SQLITE_TEXT) {
    return std::unexpected(StoreError::sqlite(SQLITE_MISMATCH, "read the schema version", "the version is not text"));
  }
  return std::string(statement->column_text(0));
}

// A store holding more traces than kIndexAtOpenTraces gets the read indexes it lacks from the writer
// after the start rather than at the open: building them at 100,000 traces takes tens of seconds,
// during which no SDK could connect. Up to that line they take well under a second.
std::expected<Store, StoreError> open_store(const std::filesystem::path& file, std::int64_t index_at_open_traces) {
  if (file.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) {
      return std::unexpected(StoreError::sqlite(SQLITE_CANTOPEN, "create " + file.parent_path().string(), ec.message()));
    }
  }
  auto connection = sqlite::Connection::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI);
  if (!connection) return std::unexpected(std::move(connection.error()));
  sqlite::Connection& db = *connection;

  if (sqlite3_busy_timeout(db.get(), kWriterBusyTimeoutMs) != SQLITE_OK) return std::unexpected(db.error("set the busy time-out"));
  // WAL lets the console and the MCP server read while the writer writes; NORMAL syncs at checkpoints
  // only, which in WAL mode can lose the last commits on power loss but never corrupts the file.
  if (auto done = db.execute("PRAGMA journal_mode = WAL", "set journal_mode WAL"); !done) return std::unexpected(done.error());
  if (auto done = db.execute("PRAGMA synchronous = NORMAL", "set synchronous NORMAL"); !done) return std::unexpected(done.error());
  // A log that grew past this while readers held it (see LogBound) is cut back to it when it starts
  // over, instead of keeping its largest size on disk.
  if (auto done = db.execute(fmt::format("PRAGMA journal_size_limit = {}", kLogLimitBytes), "set journal_size_limit"); !done) {
    return std::unexpected(done.error());
  }
  // One batch touches pages of a dozen tables and their indexes, row by row in turn, and one
  // transaction of the writer (up to 8 MiB of traces, cli/writer_thread.cpp) changes up to some
  // 45 MiB of them on a large store at its limit. A smaller cache spills changed pages to the log
  // before the commit and reads them back: at 16 MiB, on a store of 300,000 traces, the writer spent
  // about a tenth of its time so. Once the agent goes quiet the cache is handed back
  // (cli/quiet_trim.cpp).
  if (auto done = db.execute("PRAGMA cache_size = -65536", "set cache_size"); !done) return std::unexpected(done.error());
  // The system's SQLite is built to overwrite every page a delete frees with zeros, and so to write
  // it to the log once more: each trace that rotation deletes frees the pages of its document. FAST
  // still clears what a delete leaves on the pages it changes anyway, and lets freed pages wait for
  // reuse as they are. Writing 15,000 traces into a store limited to 3,000 wrote 16 % fewer bytes.
  if (auto done = db.execute("PRAGMA secure_delete = FAST", "set secure_delete"); !done) return std::unexpected(done.error());

  // Checking the version and (re)creating the schema is one transaction: a new store costs one sync
  // instead of one per table and index, and two processes opening the same new file at once don't
  // interleave their schema statements. An error leaves the transaction to the connection's close,
  // which rolls it back.
  if (auto done = db.execute("BEGIN IMMEDIATE", "begin the schema check"); !done) return std::unexpected(done.error());
  auto has_meta = has_meta_table(db);
  if (!has_meta) return std::unexpected(std::move(has_meta.error()));
  bool current = false;
  if (*has_meta) {
    // An unreadable version is no error: the file is simply not ours to keep.
    auto version = read_meta_version(db);
    current = version && *version == schema_version();
  }
  if (!current) {
    if (auto done = drop_every_table(db); !done) return std::unexpected(done.error());
  }
  if (auto done = db.execute(schema_parts().tables, "create the schema"); !done) return std::unexpected(done.error());
  const bool full_text = db.execute(kLogsFtsSql, "create logs_fts").has_value();
  LogExtraKeys extra_keys{.keeps = true};
  if (auto done = stop_trusting_log_extra_keys(db); !done) return std::unexpected(done.error());
  auto pending = missing_read_indexes(db);
  if (!pending) return std::unexpected(std::move(pending.error()));
  auto traces = trace_count(db);
  if (!traces) return std::unexpected(std::move(traces.error()));
  if (*traces <= index_at_open_traces) {
    for (const PendingIndex& index : *pending) {
      if (auto done = db.execute(index.sql, "build a read index"); !done) return std::unexpected(done.error());
    }
    pending->clear();
    if (auto done = db.execute(kRefillLogExtraKeys, "fill log_extra_keys"); !done) return std::unexpected(done.error());
    // As calls_origin: filling them on a large store would hold the writer, whose reads do without.
    auto tallied = has_peer_tallies(db);
    if (!tallied) return std::unexpected(std::move(tallied.error()));
    if (!*tallied) {
      if (auto done = db.execute(schema_parts().tallies, "make the peers' tallies"); !done) {
        return std::unexpected(done.error());
      }
    }
  } else {
    // Indexes whose reads do without them (more slowly): a large store lacking one goes on without
    // it rather than have the writer hold its queue for the most of a minute to build it.
    std::erase_if(*pending, [](const PendingIndex& index) {
      return std::ranges::find(kIndexesOfSmallStores, index.name) != std::end(kIndexesOfSmallStores);
    });
    if (auto done = begin_log_extra_keys_refill(db, extra_keys); !done) return std::unexpected(done.error());
  }

  if (auto done = write_version(db); !done) return std::unexpected(done.error());
  if (auto done = db.execute("COMMIT", "commit the schema"); !done) return std::unexpected(done.error());
  auto version = db.prepare("PRAGMA data_version", "read the data version");
  if (!version) return std::unexpected(std::move(version.error()));
  auto row = version->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (*row) extra_keys.seen = version->column_int64(0);

  Store store(std::move(*connection), full_text);
  store.set_pending_indexes(std::move(*pending));
  store.log_extra_keys() = extra_keys;
  return store;
}

std::expected<std::string, StoreError> Store::build_pending_index() {
  if (pending_indexes_.empty()) return std::string();
  PendingIndex index = std::move(pending_indexes_.front());
  pending_indexes_.erase(pending_indexes_.begin());
  // One transaction: a widened index is never dropped without its successor.
  if (auto begun = connection_.execute("BEGIN IMMEDIATE", "begin building a read index"); !begun) {
    return std::unexpected(std::move(begun.error()));
  }
  sqlite::RollbackGuard rollback(connection_);
  if (auto built = connection_.execute(index.sql, "build a read index"); !built) {
    return std::unexpected(std::move(built.error()));
  }
  if (auto done = connection_.execute("COMMIT", "commit a read index"); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return std::move(index.name);
}

}  // namespace qb::store
