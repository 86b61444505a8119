// Latency of the store reads behind the console's Logs, Emails, Calls and Services pages, its
// counts and search-box values and its snapshots, on a store of 2,000 traces (the default limit)
// and one of 100,000, shaped like the store-writer benchmark's traces (50 spans, 20 of them calls,
// 10 logs, and here one mail each); the last 100 traces are task runs enqueued by the trace before
// them, whose snapshot then holds 100 traces. Each figure is milliseconds per call, opening and
// closing the reader connection included, beside its floor measured in the same run: the read's
// own SQL statements (the same texts and parameters, the same follow-up statements fed with the
// values of the earlier ones) on a bare connection, prepared, bound and stepped, every column read
// and nothing converted or built. The ratio read / floor is the cost of everything but SQLite.
// Targets: at most 1.5 times the floor at both sizes; under 10 ms at 2,000 traces for list_logs,
// call_groups and counts. The stores are written by a child process (see read_store.hpp).
//
// Usage: bench_store_reads_more [directory for the scratch stores, default the system's temporary one]

#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/heap_tuning.hpp"
#include "bench/read_store.hpp"
#include "bench/realistic_trace.hpp"
#include "store/read/call_reads.hpp"
#include "store/read/completion_values.hpp"
#include "store/read/counts.hpp"
#include "store/read/list_logs.hpp"
#include "store/read/list_mails.hpp"
#include "store/read/query_rows.hpp"
#include "store/read/snapshot.hpp"
#include "store/read/store_reader.hpp"
#include "store/read/trace_row.hpp"
#include "store/services/services_map.hpp"
#include "store/write/store_file.hpp"

namespace {

namespace fs = std::filesystem;
using qb::bench::BareConnection;
using qb::store::SqlValue;
using Rows = std::vector<std::vector<std::string>>;

constexpr std::uint64_t kStart = 1730000000000000;  // TraceBuilder's first start
// The root and its runs make 101 traces, one more than the 100 that snapshot_floor admits, so the
// snapshot case also runs into its cap.
constexpr int kLinkedRuns = 100;
constexpr std::int64_t kPage = 50;

// Has to produce the same id that TraceBuilder gives trace n, because the linked runs and the
// snapshot root are addressed through it. The number is zero-padded upper-case hex: 1899 is 76B,
// so its id is 01JB, nineteen zeros and 76B, 26 characters in all.
std::string builder_id(int n) { return fmt::format("01JB{:022X}", n); }

// The store's traces: TraceBuilder's, then kLinkedRuns task runs enqueued by the last of them.
std::function<std::string(int)> traces_of(int count) {
  // std::function needs a callable it can copy, so the builder sits behind a shared_ptr and every
  // copy of the returned lambda works on the same one.
  auto builder = std::make_shared<qb::bench::TraceBuilder>(true);
  // With count = 2,000 this is 1899: n up to 1899 comes from the builder, and n from 1900 on is a
  // linked run. The count must exceed kLinkedRuns, or the root would be negative and name no
  // trace.
  const int root = count - kLinkedRuns - 1;
  return [builder, root](int n) {
    if (n <= root) return builder->build(n);
    // Start times rise by 100000 per n, so ordering by start also orders the runs by n. The link
    // is stored on the run and points back at the root, which makes it an incoming link when seen
    // from the root.
    return fmt::format(R"({{"id":"RUN{:023X}","kind":"task","name":"send_receipt","start":{},"duration":5000,)"
                       R"("attrs":{{"service.name":"shop","task.id":"t{}"}},)"
                       R"("links":[{{"kind":"enqueued_by","trace_id":"{}","span_id":"enqueue"}}]}})",
                       n, kStart + static_cast<std::uint64_t>(n) * 100000, n, builder_id(root));
  };
}

// Turns one column of a result into text parameters for a follow-up statement. Every row must have
// more than `column` values, since the index is not checked.
std::vector<SqlValue> texts(const Rows& rows, std::size_t column) {
  std::vector<SqlValue> values;
  for (const auto& row : rows) values.emplace_back(row[column]);
  return values;
}

// The floors: each runs the SQL its read runs, in the same order, on one bare connection.

const std::string kLogsSelect =
    "SELECT logs.id, logs.trace_id, logs.time, logs.level, logs.logger, logs.message, logs.exception, logs.attrs, "
    "traces.kind AS trace_kind, traces.htmx AS trace_htmx, traces.name AS trace_name, traces.method, traces.path, "
    "traces.http_status, traces.user_id, traces.service FROM logs JOIN traces ON traces.id = logs.trace_id WHERE "
    "(logs.id IN (SELECT rowid FROM logs_fts WHERE logs_fts MATCH ?)) ORDER BY logs.time DESC, logs.id DESC LIMIT ?";

// `terms` is a finished FTS5 match expression, not what a user types: "processed"* with its quotes
// is a prefix search for that word. The caller must pass the form that matches the read's own
// search text, or the two sides would search for different things.
void logs_floor(const fs::path& file, const std::string& terms) {
  BareConnection db(file);
  db.run("SELECT count(*) FROM sqlite_master WHERE name = 'logs_fts'", {});
  // The limit is one row past the page, 51 for a page of 50.
  db.run(kLogsSelect, {terms, kPage + 1});
}

void mails_floor(const fs::path& file) {
  BareConnection db(file);
  db.run(
      "SELECT mails.*, traces.kind AS trace_kind, traces.htmx AS trace_htmx, traces.method, traces.path, "
      "traces.name AS trace_name FROM mails JOIN traces ON traces.id = mails.trace_id WHERE 1 = 1 ORDER BY "
      "mails.time DESC LIMIT ?",
      {kPage + 1});
}

void call_groups_floor(const fs::path& file) {
  BareConnection db(file);
  Rows groups;
  // Grouping happens twice so that per-trace figures come out of one scan: the inner query yields
  // a row per key and trace, the outer one a row per key. A key called 3 times in one trace and 5
  // times in another gives calls 8, traces 2 and most_per_trace 5. Comparisons such as hit = 1
  // evaluate to 0 or 1, so their sum is a count; a NULL hit adds to neither hits nor misses.
  db.run(
      "SELECT key, SUM(n) AS calls, COUNT(*) AS traces, SUM(errors) AS errors, SUM(total) AS total, MAX(slowest) "
      "AS slowest, MAX(last) AS last_seen, MAX(n) AS most_per_trace, SUM(hits) AS hits, SUM(misses) AS misses "
      "FROM (SELECT key, COUNT(*) AS n, SUM(error) AS errors, SUM(duration) AS total, MAX(duration) AS slowest, "
      "MAX(start) AS last, COALESCE(SUM(hit = 1), 0) AS hits, COALESCE(SUM(hit = 0), 0) AS misses FROM calls "
      "INDEXED BY calls_group WHERE 1 = 1 GROUP BY key, trace_id) GROUP BY key ORDER BY total DESC LIMIT ?",
      {kPage}, 1, &groups);
  const std::vector<SqlValue> keys = texts(groups, 0);
  Rows latest;
  // Relies on an SQLite rule: when MAX() is the only aggregate, a bare column is taken from the
  // row that holds the maximum. For a key with calls at start 10 (rowid 4) and start 30 (rowid 9),
  // this returns rowid 9, the latest call.
  db.run(fmt::format("SELECT rowid AS id, MAX(start) FROM calls WHERE key IN ({}) GROUP BY key",
                     qb::store::placeholders(keys.size())),
         keys, 1, &latest);
  std::vector<SqlValue> rowids;
  // Kept rows hold strings, so the rowid is parsed back and bound as an integer.
  for (const auto& row : latest) rowids.emplace_back(std::int64_t{std::stoll(row[0])});
  db.run(fmt::format("SELECT key, trace_id AS sample_trace, span_id AS sample_span, system, family, target, op, "
                     "template, name, statement, vendor, via FROM calls WHERE rowid IN ({})",
                     qb::store::placeholders(rowids.size())),
         rowids);
  // Goes back to the group keys rather than the sampled rowids, because it counts origins over all
  // calls of each group. MIN(rowid) identifies the earliest stored call of each origin.
  db.run(fmt::format("SELECT key, origin, COUNT(*) AS n, MIN(rowid) AS first FROM calls WHERE key IN ({}) AND origin "
                     "IS NOT NULL GROUP BY key, origin",
                     qb::store::placeholders(keys.size())),
         keys);
}

void calls_summary_floor(const fs::path& file) {
  BareConnection db(file);
  Rows totals;
  // Hits and misses are NULL unless 'cache' is the greatest family name in text order; the
  // COALESCE calls turn the sums over an empty table into 0.
  db.run(
      "SELECT COUNT(*) AS calls, COUNT(DISTINCT trace_id) AS traces, COALESCE(SUM(error), 0) AS errors, "
      "COALESCE(SUM(duration), 0) AS total, CASE WHEN MAX(family) = 'cache' THEN COALESCE(SUM(hit = 1), 0) END AS "
      "hits, CASE WHEN MAX(family) = 'cache' THEN COALESCE(SUM(hit = 0), 0) END AS misses FROM calls WHERE 1 = 1",
      {}, 1, &totals);
  db.run("SELECT MAX(n) FROM (SELECT COUNT(*) AS n FROM calls WHERE 1 = 1 GROUP BY trace_id)", {});
  // An aggregate without GROUP BY returns exactly one row even on an empty table, so at(0) finds a
  // row there too.
  const std::int64_t calls = std::stoll(totals.at(0).at(0));
  if (calls > 0) {
    // Zero-based position of the 95th percentile by nearest rank: 95% of the count, rounded up,
    // minus one. 100 calls give 95 - 1 = 94, and 10 calls give 10 - 1 = 9, the slowest. Zero calls
    // would give -1, hence the guard above.
    const std::int64_t offset = (calls * 95 + 99) / 100 - 1;
    db.run("SELECT duration FROM calls WHERE 1 = 1 ORDER BY duration LIMIT 1 OFFSET ?", {offset});
  }
}

void services_floor(const fs::path& file) {
  BareConnection db(file);
  // These three statements are independent: none takes a value from an earlier one, so nothing is
  // kept from their rows.
  db.run(
      "SELECT service, role, peer, kind, system, address, port, namespace, direction, GROUP_CONCAT(DISTINCT alias) "
      "AS aliases, COUNT(DISTINCT trace_id) AS traces, SUM(calls) AS calls, SUM(duration) AS total, SUM(errors) AS "
      "errors, MAX(start) AS last_seen FROM peers WHERE 1 = 1 GROUP BY service, role, peer, direction",
      {});
  db.run(
      "SELECT service, json_extract(attrs, '$.\"service.role\"') AS role, COUNT(*) AS traces, SUM(status = "
      "'error') AS errors, SUM(duration) AS total, MAX(start) AS last_seen, MAX(json_extract(attrs, "
      "'$.\"telemetry.sdk.language\"')) AS language, MAX(json_extract(attrs, '$.\"process.runtime.version\"')) AS "
      "version, MAX(json_extract(attrs, '$.\"quillbrook.framework\"')) AS framework FROM traces WHERE 1 = 1 GROUP "
      "BY service, role ORDER BY service, role",
      {});
  // In a called_by link, trace_id is the callee and linked_trace the caller. The inner joins drop
  // links whose caller is not in the store, while the LEFT JOIN keeps a link without an outgoing
  // w3c row and leaves its peer NULL. GROUP BY 1 to 5 refers to the first five selected columns.
  db.run(
      "SELECT caller.service AS service, json_extract(caller.attrs, '$.\"service.role\"') AS role, callee.service "
      "AS to_service, json_extract(callee.attrs, '$.\"service.role\"') AS to_role, w3c.peer AS peer, COUNT(*) AS "
      "traces, SUM(callee.duration) AS total, SUM(callee.status = 'error') AS errors FROM links JOIN traces callee "
      "ON callee.id = links.trace_id JOIN traces caller ON caller.id = links.linked_trace LEFT JOIN w3c ON "
      "w3c.trace_id = links.linked_trace AND w3c.span_id = links.linked_span AND w3c.side = 'out' WHERE "
      "links.kind = 'called_by' AND links.linked_trace IN (SELECT id FROM traces WHERE 1 = 1) GROUP BY 1, 2, 3, 4, "
      "5 ORDER BY traces DESC",
      {});
}

void counts_floor(const fs::path& file) {
  BareConnection db(file);
  // A bound NULL makes "?1 IS NULL" true, so the service condition lets every row through. ?1 is a
  // numbered parameter: one bound value serves all its occurrences in a statement.
  const std::vector<SqlValue> no_service = {qb::store::SqlNull{}};
  db.run(
      "SELECT kind, COUNT(*) FROM issues WHERE ?1 IS NULL OR fingerprint IN (SELECT issue_traces.fingerprint FROM "
      "issue_traces JOIN traces ON traces.id = issue_traces.trace_id WHERE traces.service = ?1) GROUP BY kind",
      no_service);
  db.run("SELECT kind, COUNT(*) FROM traces WHERE ?1 IS NULL OR service = ?1 GROUP BY kind", no_service);
  db.run("SELECT COUNT(*) FROM traces WHERE kind = 'http' AND name LIKE 'GraphQL %' AND (?1 IS NULL OR service = ?1)",
         no_service);
  db.run(
      "SELECT DISTINCT system, family FROM calls WHERE ?1 IS NULL OR trace_id IN (SELECT id FROM traces WHERE "
      "service = ?1)",
      no_service);
}

void values_floor(const fs::path& file) {
  BareConnection db(file);
  // The constant 1 sits where a service condition would go and filters nothing. The last statement
  // expands each log's attrs object into one row per key, so it reads the attributes of every log
  // to find the distinct extra.* names.
  const char* statements[] = {
      "SELECT DISTINCT route FROM traces WHERE route != '' AND 1 ORDER BY 1",
      "SELECT DISTINCT logger FROM logs WHERE 1 ORDER BY 1",
      "SELECT DISTINCT target FROM calls WHERE system = 'sql' AND 1 ORDER BY 1",
      "SELECT DISTINCT system, target FROM calls WHERE target != '' AND 1 ORDER BY 1, 2",
      "SELECT DISTINCT system, op FROM calls WHERE op != '' AND 1 ORDER BY 1, 2",
      "SELECT DISTINCT name FROM traces WHERE kind = 'task' AND 1 ORDER BY 1",
      "SELECT DISTINCT name FROM traces WHERE kind = 'command' AND 1 ORDER BY 1",
      "SELECT DISTINCT name FROM traces WHERE kind = 'rpc' AND 1 ORDER BY 1",
      "SELECT DISTINCT json_extract(attrs, '$.\"task.queue\"') FROM traces WHERE kind = 'task' AND json_extract(attrs, "
      "'$.\"task.queue\"') IS NOT NULL AND 1 ORDER BY 1",
      "SELECT DISTINCT json_each.key FROM (SELECT attrs FROM logs WHERE 1) AS logs, json_each(logs.attrs) WHERE "
      "json_each.key LIKE 'extra.%' ORDER BY 1",
  };
  for (const char* sql : statements) db.run(sql, {});
}

// The related traces of one trace, as related_traces runs them: its links, then the rows of each
// kind's traces. Returns the ids of the rows in the snapshot's candidate order.
std::vector<std::string> related_floor(BareConnection& db, const std::string& id) {
  Rows links;
  // Fetches links in both directions with one bound id. The fourth column, trace_id, is kept
  // because it alone tells the directions apart below.
  db.run("SELECT kind, linked_trace, linked_span, trace_id FROM links WHERE trace_id = ?1 OR linked_trace = ?1", {id},
         4, &links);
  std::map<std::string, std::vector<std::string>> own;
  std::map<std::string, std::vector<std::string>> incoming;
  for (const auto& link : links) {
    // A link the trace holds itself leads to linked_trace; one held by another trace leads back to
    // its holder. For the root, the hundred run links land in incoming["enqueued_by"]; for a run,
    // own["enqueued_by"] holds the root. A trace linked to itself counts as its own link only.
    if (link[3] == id) {
      own[link[0]].push_back(link[1]);
    } else {
      incoming[link[0]].push_back(link[3]);
    }
  }
  std::vector<std::string> candidates;
  // The first of these columns has to be the trace id, since row[0] below is taken as the
  // candidate.
  const std::string columns(qb::store::kTraceColumns);
  auto rows_of = [&](const std::vector<std::string>& ids) {
    std::vector<SqlValue> params(ids.begin(), ids.end());
    // The limit is the last placeholder in the statement, so it must be appended after the ids.
    params.emplace_back(std::int64_t{100});
    Rows rows;
    db.run(fmt::format("SELECT {} FROM traces WHERE id IN ({}) ORDER BY start DESC LIMIT ?", columns,
                       qb::store::placeholders(ids.size())),
           params, 1, &rows);
    for (const auto& row : rows) candidates.push_back(row[0]);
  };
  // The kinds are walked in this fixed order, own links before incoming ones, because candidate
  // order decides which traces still fit into a capped snapshot. Iterating the maps would go
  // alphabetically instead. Links of other kinds are ignored.
  for (const char* kind : {"enqueued_by", "connection", "sent_by", "called_by"}) {
    if (auto found = own.find(kind); found != own.end()) rows_of(found->second);
  }
  for (const char* kind : {"enqueued_by", "connection", "sent_by", "called_by"}) {
    if (auto found = incoming.find(kind); found != incoming.end()) rows_of(found->second);
  }
  return candidates;
}

void snapshot_floor(const fs::path& file, const std::string& root) {
  BareConnection db(file);
  db.run("SELECT doc FROM traces WHERE id = ?1", {root});
  std::vector<std::string> members = {root};
  // Candidates of one kind arrive newest first, so if the hundred runs are the root's only
  // relations, runs 1999 down to 1901 of the small store fill the 99 free places and run 1900 is
  // left out.
  for (const std::string& candidate : related_floor(db, root)) {
    if (members.size() >= 100) break;
    // A trace related in two ways appears twice among the candidates; its document is read only
    // once.
    if (std::find(members.begin(), members.end(), candidate) != members.end()) continue;
    db.run("SELECT doc FROM traces WHERE id = ?1", {candidate});
    members.push_back(candidate);
  }
  // Starts at 1 because the root's relations were already read above. The results are dropped:
  // members are not extended from here, only the statements' cost counts.
  for (std::size_t i = 1; i < members.size(); ++i) related_floor(db, members[i]);
}

// One line of the report: a read, the floor it is compared with and an optional limit in
// milliseconds.
struct Figure {
  const char* name;
  std::function<bool()> read;  // false: the read failed (reported)
  std::function<void()> floor;
  double target_ms;  // 0: only the ratio target
};

// Returns false when the store cannot be filled or a read fails. A missed target is only printed
// and does not change the result.
bool run(const fs::path& directory, int count, int runs) {
  const fs::path file = qb::store::store_path(directory / fmt::format("reads_more_{}", count));
  // Removes the directory holding the store, not just the database file, so side files such as a
  // write-ahead log left by an earlier run go with it.
  fs::remove_all(file.parent_path());
  const auto fill_begin = std::chrono::steady_clock::now();
  if (!qb::bench::fill_store_apart(file, count, traces_of(count))) return false;
  std::printf("store of %d traces (written in %.1f s, %.1f MB); targets: at most 1.5 x the floor%s\n", count,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - fill_begin).count(),
              static_cast<double>(fs::file_size(file)) / 1e6,
              count == 2000 ? ", under 10 ms for list_logs, call_groups and counts" : "");

  const qb::store::StoreReader reader(file);
  // Must stay the same expression as `root` in traces_of, as this is the trace the linked runs
  // point to.
  const std::string root = builder_id(count - kLinkedRuns - 1);
  auto report = [](const char* name, const auto& result) {
    if (!result) std::fprintf(stderr, "%s: %s\n", name, result.error().text().c_str());
    return result.has_value();
  };
  const double ms_target = count == 2000 ? 10.0 : 0.0;
  // The lambdas capture locals of this function by reference, so the figures must not outlive this
  // call. Both sides of a figure have to use the same search, page size and root for the ratio to
  // mean anything.
  const Figure figures[] = {
      {"list_logs processed (every log)",
       [&] { return report("list_logs", qb::store::list_logs(reader, "processed", kPage, std::nullopt)); },
       [&] { logs_floor(file, "\"processed\"*"); }, ms_target},
      {"list_logs 4242 (a few logs)",
       [&] { return report("list_logs", qb::store::list_logs(reader, "4242", kPage, std::nullopt)); },
       [&] { logs_floor(file, "\"4242\"*"); }, ms_target},
      {"list_mails", [&] { return report("list_mails", qb::store::list_mails(reader, "", kPage, std::nullopt)); },
       [&] { mails_floor(file); }, 0},
      {"call_groups", [&] { return report("call_groups", qb::store::call_groups(reader, "", kPage)); },
       [&] { call_groups_floor(file); }, ms_target},
      {"calls_summary", [&] { return report("calls_summary", qb::store::calls_summary(reader, "")); },
       [&] { calls_summary_floor(file); }, 0},
      {"services_map", [&] { return report("services_map", qb::store::services_map(reader, "")); },
       [&] { services_floor(file); }, 0},
      {"counts", [&] { return report("counts", qb::store::counts(reader, "")); }, [&] { counts_floor(file); },
       ms_target},
      {"completion_values", [&] { return report("completion_values", qb::store::completion_values(reader, "")); },
       [&] { values_floor(file); }, 0},
      {"snapshot (100 traces)",
       [&] {
         // An error skips this check and is printed by report. A missing root or a wrong trace
         // count is a successful read with the wrong content, so it is caught here; otherwise a
         // smaller snapshot would be timed against the full floor.
         auto snap = qb::store::snapshot(reader, root, false);
         if (snap && (!snap->has_value() || (*snap)->find("traces")->as_object()->size() != 100)) {
           std::fprintf(stderr, "snapshot: not the 100 traces expected\n");
           return false;
         }
         return report("snapshot", snap);
       },
       [&] { snapshot_floor(file, root); }, 0},
  };
  bool ok = true;
  for (const Figure& f : figures) {
    // An untimed first call that checks the result, as the timed calls below discard it. The read
    // stands before `ok` so that a failure in one figure does not short-circuit the checks of
    // later ones.
    ok = f.read() && ok;
    const auto [read_ms, floor_ms] = qb::bench::ms_per_call_paired(runs, [&] { f.read(); }, f.floor);
    const double ratio = floor_ms > 0 ? read_ms / floor_ms : 0.0;
    // Either limit is enough: 9 ms over a floor of 5 ms is a ratio of 1.8 and over target although
    // below 10 ms. A ratio of exactly 1.5 passes, a time of exactly 10 ms does not.
    const bool over = ratio > 1.5 || (f.target_ms > 0 && read_ms >= f.target_ms);
    std::printf("  %-34s %9.3f ms  floor %9.3f ms  ratio %5.2f  %s\n", f.name, read_ms, floor_ms, ratio,
                over ? "OVER TARGET" : "ok");
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  qb::base::keep_freed_heap_for_reuse();  // as the agent's own entry does
  const fs::path directory = qb::bench::scratch_directory(argc, argv, "qb_bench_store_reads_more");
  // The large store is skipped when the small one fails. It gets fewer runs, 7 instead of 30.
  const bool ok = run(directory, 2'000, 30) && run(directory, 100'000, 7);
  // Runs after a failure too. The names must match the reads_more_{count} directories that run()
  // creates.
  qb::bench::remove_scratch_stores(directory, {"reads_more_2000", "reads_more_100000"});
  return ok ? 0 : 1;
}
