// Throughput of write_batch: 5,000 realistic traces (50 spans, 20 of them calls, 10 logs, a few
// issues each) in batches of 50 into a fresh store, against a baseline measured in the same run that
// inserts exactly the same rows with plain prepared INSERTs, one transaction per 50 traces, and
// derives nothing (no classification, no value texts, no replacement check, no link searches).
// The ratio writer / baseline is the figure to watch: the target is at least 0.7. Also prints the
// store file's size per trace.
//
// Usage: bench_store_write [directory for the scratch stores, default the system's temporary one]

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <unordered_map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/realistic_trace.hpp"
#include "protocol/trace_reader.hpp"
#include "store/sql_value.hpp"
#include "store/write/batch_writer.hpp"
#include "store/write/store_file.hpp"

namespace {

namespace fs = std::filesystem;
using qb::protocol::ReceivedTrace;
using qb::store::SqlValue;

constexpr int kTraces = 5000;
constexpr int kBatch = 50;

using qb::bench::TraceBuilder;

std::vector<std::vector<ReceivedTrace>> make_batches() {
  TraceBuilder builder;
  std::vector<std::vector<ReceivedTrace>> batches;
  for (int n = 0; n < kTraces; ++n) {
    if (n % kBatch == 0) batches.emplace_back();
    std::string json = builder.build(n);
    auto trace = qb::protocol::trace_from_slice(json);
    if (!trace) {
      std::fprintf(stderr, "generated trace does not read: %s\n", trace.error().message.c_str());
      std::exit(1);
    }
    batches.back().push_back({std::move(*trace), std::move(json)});
  }
  return batches;
}

// One table's rows as the writer stored them, grouped by batch, to insert again as they are.
struct TableRows {
  std::string insert_sql;
  std::vector<std::vector<std::vector<SqlValue>>> by_batch;  // batch -> rows -> values
};

SqlValue column_value(sqlite3_stmt* s, int i) {
  switch (sqlite3_column_type(s, i)) {
    case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(s, i));
    case SQLITE_FLOAT: return sqlite3_column_double(s, i);
    case SQLITE_TEXT:
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, i)),
                         static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
    default: return qb::store::SqlNull{};
  }
}

// Reads every row of the writer's store, in insertion order, and assigns each to the batch of its
// trace (the trace's position in the run decides).
std::vector<TableRows> rows_of(sqlite3* db, const std::vector<std::vector<ReceivedTrace>>& batches) {
  std::unordered_map<std::string, std::size_t> batch_of;
  for (std::size_t b = 0; b < batches.size(); ++b) {
    for (const ReceivedTrace& t : batches[b]) batch_of[t.trace.id] = b;
  }
  struct Source {
    const char* table;
    const char* select;  // trace id first, then the columns to insert
    const char* columns;
  };
  const Source sources[] = {
      {"traces", "SELECT id, * FROM traces ORDER BY rowid", nullptr},
      {"issues", "SELECT last_trace_id, * FROM issues ORDER BY rowid", nullptr},
      {"issue_traces", "SELECT trace_id, * FROM issue_traces ORDER BY rowid", nullptr},
      {"logs", "SELECT trace_id, * FROM logs ORDER BY id", nullptr},
      {"logs_fts", "SELECT logs.trace_id, logs_fts.rowid, logs_fts.message, logs_fts.logger FROM logs_fts"
                   " JOIN logs ON logs.id = logs_fts.rowid ORDER BY logs_fts.rowid", "rowid, message, logger"},
      {"calls", "SELECT trace_id, * FROM calls ORDER BY rowid", nullptr},
      {"peers", "SELECT trace_id, * FROM peers ORDER BY rowid", nullptr},
      {"links", "SELECT trace_id, * FROM links ORDER BY rowid", nullptr},
      {"task_enqueues", "SELECT trace_id, * FROM task_enqueues ORDER BY rowid", nullptr},
      {"task_runs", "SELECT trace_id, * FROM task_runs ORDER BY rowid", nullptr},
      {"w3c", "SELECT trace_id, * FROM w3c ORDER BY rowid", nullptr},
      {"mails", "SELECT trace_id, * FROM mails ORDER BY rowid", nullptr},
  };
  std::vector<TableRows> tables;
  for (const Source& source : sources) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, source.select, -1, &s, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "%s\n", sqlite3_errmsg(db));
      std::exit(1);
    }
    TableRows rows;
    rows.by_batch.resize(batches.size());
    const int n = sqlite3_column_count(s) - 1;
    std::string columns;
    std::string params;
    for (int i = 1; i <= n; ++i) {
      columns += fmt::format("{}{}", i > 1 ? ", " : "", sqlite3_column_name(s, i));
      params += fmt::format("{}?{}", i > 1 ? ", " : "", i);
    }
    rows.insert_sql = fmt::format("INSERT INTO {} ({}) VALUES ({})", source.table,
                                  source.columns != nullptr ? source.columns : columns, params);
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::vector<SqlValue> row;
      for (int i = 1; i <= n; ++i) row.push_back(column_value(s, i));
      const std::string owner(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
      rows.by_batch[batch_of.at(owner)].push_back(std::move(row));
    }
    sqlite3_finalize(s);
    tables.push_back(std::move(rows));
  }
  return tables;
}

double seconds_since(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

[[noreturn]] void fail(const qb::store::StoreError& e) {
  std::fprintf(stderr, "store error: %s\n", e.text().c_str());
  std::exit(1);
}

// One run of the writer into a fresh store: its time, the file's size, and (when asked) its rows.
double run_writer(const fs::path& dir, const std::vector<std::vector<ReceivedTrace>>& batches,
                  std::uintmax_t* file_bytes, std::vector<TableRows>* tables) {
  fs::remove_all(dir);
  auto store = qb::store::open_store(qb::store::store_path(dir));
  if (!store) fail(store.error());
  // A limit above the run's size: no trace is pruned, but pruning itself runs once per tenth.
  store->set_max_traces(kTraces);
  const auto begin = std::chrono::steady_clock::now();
  for (const auto& batch : batches) {
    if (auto done = qb::store::write_batch(*store, batch); !done) fail(done.error());
  }
  const double seconds = seconds_since(begin);
  if (auto done = store->connection().execute("PRAGMA wal_checkpoint(TRUNCATE)", "checkpoint"); !done) fail(done.error());
  if (file_bytes != nullptr) *file_bytes = fs::file_size(qb::store::store_path(dir));
  if (tables != nullptr) *tables = rows_of(store->connection().get(), batches);
  return seconds;
}

// One run of the baseline: the same rows, plain prepared INSERTs into the same schema.
double run_baseline(const fs::path& dir, std::size_t batch_count, const std::vector<TableRows>& tables) {
  fs::remove_all(dir);
  auto store = qb::store::open_store(qb::store::store_path(dir));
  if (!store) fail(store.error());
  auto& db = store->connection();
  std::vector<qb::store::sqlite::Statement> inserts;
  for (const TableRows& table : tables) {
    auto statement = db.prepare(table.insert_sql, "prepare baseline insert");
    if (!statement) fail(statement.error());
    inserts.push_back(std::move(*statement));
  }
  const auto begin = std::chrono::steady_clock::now();
  for (std::size_t b = 0; b < batch_count; ++b) {
    if (auto done = db.execute("BEGIN IMMEDIATE", "begin"); !done) fail(done.error());
    for (std::size_t t = 0; t < tables.size(); ++t) {
      for (const auto& row : tables[t].by_batch[b]) {
        for (std::size_t i = 0; i < row.size(); ++i) inserts[t].bind(static_cast<int>(i + 1), row[i]);
        if (auto done = inserts[t].run(); !done) fail(done.error());
        inserts[t].reset();
      }
    }
    if (auto done = db.execute("COMMIT", "commit"); !done) fail(done.error());
  }
  return seconds_since(begin);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const fs::path dir = root / fmt::format("qb_bench_store_write_{}", getpid());
  const auto batches = make_batches();

  // Both sides run three times, alternating, and each keeps its best time: the disk and a shared
  // machine add noise that only ever makes a run slower.
  std::uintmax_t file_bytes = 0;
  std::vector<TableRows> tables;
  double writer_seconds = run_writer(dir / "writer", batches, &file_bytes, &tables);
  double baseline_seconds = run_baseline(dir / "baseline", batches.size(), tables);
  for (int round = 1; round < 3; ++round) {
    writer_seconds = std::min(writer_seconds, run_writer(dir / "writer", batches, nullptr, nullptr));
    baseline_seconds = std::min(baseline_seconds, run_baseline(dir / "baseline", batches.size(), tables));
  }
  fs::remove_all(dir);

  std::size_t rows = 0;
  for (const TableRows& table : tables) {
    for (const auto& batch : table.by_batch) rows += batch.size();
  }
  std::printf("%d traces in batches of %d, %zu rows; best of 3 runs each\n", kTraces, kBatch, rows);
  std::printf("write_batch:            %8.0f traces/s (%.2f s)\n", kTraces / writer_seconds, writer_seconds);
  std::printf("plain INSERT baseline:  %8.0f traces/s (%.2f s)\n", kTraces / baseline_seconds, baseline_seconds);
  std::printf("ratio write_batch / baseline: %.3f (target >= 0.7)\n", baseline_seconds / writer_seconds);
  std::printf("store file: %.1f KiB per trace\n", static_cast<double>(file_bytes) / kTraces / 1024.0);
  return 0;
}
