// Latency of the console's and the MCP tools' most frequent reads, on a store of 2,000 traces (the
// default limit) and on one of 100,000 (the limit raised): list_traces with an empty search, with a
// route filter and with free text (one that matches often, one that matches nothing), and
// issue_detail of an issue that one trace in ten has. Each figure is milliseconds per call, opening
// and closing the reader connection included, beside a baseline measured in the same run: the same
// SELECTs through bare sqlite3 calls on a fresh connection with SQLite's default settings, reading
// the columns and building nothing. The ratio read / baseline is the cost of the read frame (row
// objects, list splitting, statistics). The stores are written by a child process, so the reads run
// in a process that has not written 100,000 traces first. Targets: under 5 ms per call at 2,000
// traces and under 100 ms at 100,000.
//
// The grouped pages and the views over them follow on the same stores: each of the six pages with an
// empty search and with since:1h, search_summary, traces_overview, endpoint_detail and
// graphql_detail, each beside its own SQL stepped without building rows. They read every matching
// trace by design. Targets: at most twice that floor at both sizes, and under 20 ms at 2,000 traces.
//
// The traces span the two hours before the store is written (since:1h keeps about half of them).
// Most are requests of six routes; one in ten is a GraphQL request (resolver spans with queries under
// them) or a task (retries, failures, queue waits), and one in a hundred each a websocket event, a
// management command or a gRPC call, so that every page has groups to build.
//
// Usage: bench_store_reads [directory for the scratch stores, default the system's temporary one]

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "analysis/analyze.hpp"
#include "protocol/decode_batch.hpp"
#include "base/heap_tuning.hpp"
#include "store/groups/graphql_detail.hpp"
#include "store/groups/grouped_pages.hpp"
#include "store/groups/trace_summaries.hpp"
#include "store/groups/traces_overview.hpp"
#include "store/read/issue_reads.hpp"
#include "store/read/list_traces.hpp"
#include "store/read/query_rows.hpp"
#include "store/read/store_reader.hpp"
#include "store/read/trace_row.hpp"
#include "store/read/trace_stats.hpp"
#include "store/search/page_search.hpp"
#include "store/search/search_time.hpp"
#include "store/write/batch_writer.hpp"
#include "store/write/store_file.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kSpan = 2LL * 3600 * 1'000'000;  // the store covers the two hours before it is written
constexpr int kBatch = 500;
constexpr std::int64_t kPage = 50;

// Six kinds of request in turn; every tenth trace's order query is slow (the frequent issue).
struct Route {
  const char* method;
  const char* route;
  const char* path;
};
constexpr Route kRoutes[] = {
    {"GET", "/orders/{id}", "/orders/{}"},       {"POST", "/orders/{id}/checkout", "/orders/{}/checkout"},
    {"GET", "/users/{id}", "/users/{}"},         {"GET", "/products", "/products"},
    {"POST", "/cart/items", "/cart/items"},      {"GET", "/search", "/search"},
};

// GraphQL operations and tasks, one in twenty traces each.
constexpr const char* kOperations[] = {"query Orders", "query Products", "mutation AddToCart", "query Me"};
constexpr const char* kTasks[] = {"send_mail", "charge_card", "sync_inventory", "rebuild_index", "send_sms"};

// Three resolvers, each with two queries directly under it.
std::string resolver_spans(std::int64_t start) {
  std::string spans;
  constexpr const char* kFields[] = {"Query.orders", "Order.items", "Order.customer"};
  for (int f = 0; f < 3; ++f) {
    spans += fmt::format(
        R"({}{{"id":"r{}","kind":"function","name":"resolve {}","start":{},"duration":{},)"
        R"("attrs":{{"graphql.field":"{}"}}}})",
        f == 0 ? "" : ",", f, kFields[f], start + f * 1000, 800 + f * 300, kFields[f]);
    for (int q = 0; q < 2; ++q) {
      spans += fmt::format(
          R"(,{{"id":"q{}{}","parent_id":"r{}","kind":"sql","name":"SELECT t{}","start":{},"duration":300,)"
          R"("attrs":{{"db.statement":"SELECT * FROM t{} WHERE id = %s"}}}})",
          f, q, f, f, start + f * 1000 + q * 100, f);
    }
  }
  return spans;
}

std::string other_trace_json(int n, std::int64_t start) {
  const std::int64_t duration = 5'000 + (n * 7919) % 300'000;
  const char* status = n % 9 == 0 ? "error" : "ok";
  if (n % 20 == 3) {
    const char* op = kOperations[(n / 20) % 4];
    return fmt::format(
        R"({{"id":"01JB{:022X}","kind":"http","name":"GraphQL {}","start":{},"duration":{},"status":"{}",)"
        R"("attrs":{{"http.method":"POST","http.route":"/graphql","http.path":"/graphql","http.status_code":200,)"
        R"("service.name":"shop","graphql.operation":"{}","graphql.operation.type":"{}",)"
        R"("graphql.document":"{} {{ id }}"}},"spans":[{}]}})",
        n, op, start, duration, status, op, std::string_view(op).substr(0, std::string_view(op).find(' ')), op,
        resolver_spans(start));
  }
  if (n % 20 == 13) {
    const char* state = n % 7 == 0 ? "RETRY" : n % 11 == 0 ? "FAILURE" : "SUCCESS";
    return fmt::format(
        R"({{"id":"01JB{:022X}","kind":"task","name":"{}","start":{},"duration":{},"status":"{}",)"
        R"("attrs":{{"task.state":"{}","task.queue":"{}","task.system":"celery","task.queue_wait":{},)"
        R"("service.name":"worker"}}}})",
        n, kTasks[(n / 20) % 5], start, duration, status, state, n % 3 == 0 ? "mail" : "default",
        (n * 37) % 1'500'000);
  }
  if (n % 100 == 37) {
    constexpr const char* kEvents[] = {"connect", "receive", "disconnect", "chat.message"};
    return fmt::format(
        R"({{"id":"01JB{:022X}","kind":"websocket","name":"chat","start":{},"duration":{},"status":"{}",)"
        R"("attrs":{{"code.view":"chat.consumers.ChatConsumer","ws.event":"{}","ws.path":"/ws/chat/{}"}}}})",
        n, start, duration, status, kEvents[(n / 100) % 4], n % 13);
  }
  if (n % 100 == 57) {
    const bool manage = (n / 100) % 2 == 0;
    return fmt::format(
        R"({{"id":"01JB{:022X}","kind":"command","name":"{}","start":{},"duration":{},"status":"{}",)"
        R"("attrs":{{{}}}}})",
        n, manage ? "migrate" : "nightly_report", start, duration, status, manage ? R"("command.name":"migrate")" : "");
  }
  return fmt::format(
      R"({{"id":"01JB{:022X}","kind":"rpc","name":"{}","start":{},"duration":{},"status":"{}",)"
      R"("attrs":{{"rpc.system":"grpc"}}}})",
      n, (n / 100) % 2 == 0 ? "/shop.Orders/Get" : "/shop.Users/Get", start, duration, status);
}

bool is_other_work(int n) {
  return n % 20 == 3 || n % 20 == 13 || n % 100 == 37 || n % 100 == 57 || n % 100 == 77;
}

// Trace n of `count`, the last one starting at `end`.
std::string trace_json(int n, int count, std::int64_t end) {
  const std::int64_t start = end - kSpan + kSpan / count * n;
  if (is_other_work(n)) return other_trace_json(n, start);
  const Route& r = kRoutes[n % 6];
  const std::string path = fmt::format(fmt::runtime(r.path), n % 977);
  const bool slow = n % 10 == 0;
  return fmt::format(
      R"({{"id":"01JB{:022X}","kind":"http","name":"{} {}","start":{},"duration":{},"status":"{}",)"
      R"("attrs":{{"http.method":"{}","http.route":"{}","http.path":"{}","http.status_code":{},)"
      R"("service.name":"shop"}},)"
      R"("spans":[{{"id":"a","kind":"sql","name":"SELECT orders","start":{},"duration":{},)"
      R"("attrs":{{"db.statement":"SELECT * FROM orders WHERE id = %s",)"
      R"("db.fingerprint":"SELECT * FROM orders WHERE id = ?",)"
      R"("code.origin":"shop/orders.py:12"}}}},)"
      R"({{"id":"b","kind":"sql","name":"SELECT users","start":{},"duration":900,)"
      R"("attrs":{{"db.statement":"SELECT * FROM users WHERE id = %s",)"
      R"("db.fingerprint":"SELECT * FROM users WHERE id = ?",)"
      R"("code.origin":"shop/users.py:8"}}}}],)"
      R"("logs":[{{"time":{},"level":"info","logger":"shop","message":"handled {}"}}]}})",
      n, r.method, r.route, start, 20'000 + (n * 7919) % 400'000, n % 50 == 7 ? "error" : "ok", r.method, r.route,
      path, n % 50 == 7 ? 500 : 200, start + 100, slow ? 180'000 : 1'200, start + 200, start + 300, path);
}

// Fills a fresh store with `count` traces in batches of kBatch, analysed as the writer thread does.
bool fill_store(const fs::path& file, int count) {
  const std::int64_t end = qb::store::now_micros();
  auto store = qb::store::open_store(file);
  if (!store) {
    std::fprintf(stderr, "open_store: %s\n", store.error().text().c_str());
    return false;
  }
  store->set_max_traces(static_cast<std::uint64_t>(count));
  for (int first = 0; first < count; first += kBatch) {
    std::string payload = "[";
    for (int n = first; n < std::min(count, first + kBatch); ++n) {
      if (n != first) payload += ',';
      payload += trace_json(n, count, end);
    }
    payload += ']';
    auto batch = qb::protocol::decode_batch(payload);
    if (!batch) {
      std::fprintf(stderr, "decode_batch: %s\n", batch.error().message.c_str());
      return false;
    }
    for (auto& trace : *batch) qb::analysis::analyze_trace(trace, qb::protocol::Thresholds{});
    if (auto written = qb::store::write_batch(*store, *batch); !written) {
      std::fprintf(stderr, "write_batch: %s\n", written.error().text().c_str());
      return false;
    }
  }
  return true;
}

// fill_store in a child process. Writing the store leaves a process with hundreds of MB of freed
// heap, and reads measured after it would never pay for fresh memory, which a read in a leaner
// process may pay: a page fault per 4 KiB, costly on virtual machines (SQLite's default 2 MB page
// cache alone is some 10 ms a read there, unless the heap keeps freed memory as the agent's does).
bool fill_store_apart(const fs::path& file, int count) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    return false;
  }
  if (child == 0) _exit(fill_store(file, count) ? 0 : 1);
  int status = 0;
  if (waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The baseline: one fresh connection, the statement, every column of every row read as SQLite
// gives it, nothing converted. Returns the number of rows.
// With `first_column`, also collects the first column of every row as text.
int bare_step(sqlite3* db, const std::string& sql, const std::vector<qb::store::SqlValue>& params,
              std::vector<std::string>* first_column = nullptr) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    if (const auto* n = std::get_if<std::int64_t>(&params[i])) sqlite3_bind_int64(stmt, index, *n);
    if (const auto* d = std::get_if<double>(&params[i])) sqlite3_bind_double(stmt, index, *d);
    if (const auto* t = std::get_if<std::string>(&params[i])) {
      sqlite3_bind_text(stmt, index, t->data(), static_cast<int>(t->size()), SQLITE_TRANSIENT);
    }
  }
  int rows = 0;
  std::size_t bytes = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    ++rows;
    if (first_column != nullptr) {
      first_column->emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                                 static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
    }
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      if (sqlite3_column_type(stmt, c) == SQLITE_TEXT) bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
    }
  }
  sqlite3_finalize(stmt);
  return bytes == static_cast<std::size_t>(-1) ? -1 : rows;  // keeps the column reads observable
}

sqlite3* bare_open(const fs::path& file) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
  sqlite3_busy_timeout(db, 5000);
  return db;
}

int bare_select(const fs::path& file, const std::string& sql, const std::vector<qb::store::SqlValue>& params,
                std::vector<std::string>* first_column = nullptr) {
  sqlite3* db = bare_open(file);
  const int rows = bare_step(db, sql, params, first_column);
  sqlite3_close_v2(db);
  return rows;
}

// Several statements, one after another on one fresh connection.
struct BareStatement {
  std::string sql;
  std::vector<qb::store::SqlValue> params;
};
void bare_selects(const fs::path& file, const std::vector<BareStatement>& statements) {
  sqlite3* db = bare_open(file);
  for (const BareStatement& s : statements) bare_step(db, s.sql, s.params);
  sqlite3_close_v2(db);
}

// Milliseconds per call, the median of `runs` timed calls after one untimed warm-up call.
double ms_per_call(int runs, const std::function<void()>& call) {
  call();
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    const auto begin = Clock::now();
    call();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void row(const char* what, double read_ms, double base_ms, double target_ms) {
  std::printf("  %-34s %9.3f ms  baseline %9.3f ms  ratio %5.2f  %s\n", what, read_ms, base_ms,
              base_ms > 0 ? read_ms / base_ms : 0.0, read_ms < target_ms ? "ok" : "OVER TARGET");
}

// Medians of a read and of its floor, timed in turn so that a load that comes and goes on a shared
// machine weighs on both alike.
std::pair<double, double> paired_ms(int runs, const std::function<void()>& read, const std::function<void()>& floor) {
  read();
  floor();
  std::vector<double> read_times;
  std::vector<double> floor_times;
  for (int i = 0; i < runs; ++i) {
    auto begin = Clock::now();
    read();
    read_times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    begin = Clock::now();
    floor();
    floor_times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
  }
  std::sort(read_times.begin(), read_times.end());
  std::sort(floor_times.begin(), floor_times.end());
  return {read_times[read_times.size() / 2], floor_times[floor_times.size() / 2]};
}

// A grouped read against its floor: within twice the floor and, where a target is given, under it.
void floor_row(const std::string& what, double read_ms, double floor_ms, double target_ms) {
  const double ratio = floor_ms > 0 ? read_ms / floor_ms : 0.0;
  std::printf("  %-40s %9.3f ms  floor %9.3f ms  ratio %5.2f  %s\n", what.c_str(), read_ms, floor_ms, ratio,
              ratio <= 2.0 && read_ms < target_ms ? "ok" : "OVER TARGET");
}

// The statements of a summary view (trace_summaries.cpp) over `condition`.
std::vector<BareStatement> summary_statements(const std::string& condition, const std::vector<qb::store::SqlValue>& params) {
  return {{fmt::format("SELECT {} FROM traces WHERE {} ORDER BY start", qb::store::kTraceColumns, condition), params},
          {fmt::format("SELECT issues.*, COUNT(issue_traces.trace_id) AS calls FROM issues JOIN issue_traces ON "
                       "issue_traces.fingerprint = issues.fingerprint WHERE issue_traces.trace_id IN (SELECT id FROM "
                       "traces WHERE {}) GROUP BY issues.fingerprint ORDER BY calls DESC",
                       condition),
           params}};
}

bool run_grouped(const fs::path& file, const qb::store::StoreReader& reader, double target_ms, int runs) {
  using namespace qb::store;
  bool ok = true;
  auto report_error = [&](const std::string& what, const StoreError& error) {
    std::fprintf(stderr, "%s: %s\n", what.c_str(), error.text().c_str());
    ok = false;
  };
  const std::pair<const char*, PageFunction> pages[] = {
      {"endpoints", endpoints_page}, {"tasks", tasks_page}, {"graphql", graphql_page},
      {"websockets", websockets_page}, {"jobs", jobs_page}, {"rpc", rpc_page},
  };
  for (const auto& [name, page] : pages) {
    for (const char* search : {"", "since:1h"}) {
      const std::string what = fmt::format("{}_page \"{}\"", name, search);
      std::optional<GroupedPage> description = grouped_page_description(name);
      auto clause = build_where(search, page_search_of(*description));
      if (!clause) {
        report_error(what, clause.error());
        continue;
      }
      const std::string sql = description->select + clause->sql;
      std::size_t groups = 0;
      int rows = 0;
      const auto [read_ms, floor_ms] = paired_ms(
          runs,
          [&] {
            auto grouped = page(reader, search, 50);
            if (!grouped) return report_error(what, grouped.error());
            groups = grouped->size();
          },
          [&] { rows = bare_select(file, sql, clause->params); });
      floor_row(fmt::format("{} ({} rows, {} groups)", what, rows, groups), read_ms, floor_ms, target_ms);
    }
  }

  const std::string graphql_condition = R"(json_extract(attrs, '$."graphql.operation"') = ?)";
  const std::vector<SqlValue> graphql_params = {std::string("query Orders")};
  std::vector<BareStatement> graphql_statements = summary_statements(graphql_condition, graphql_params);
  graphql_statements.push_back(
      {fmt::format("SELECT doc FROM traces WHERE {} ORDER BY start", graphql_condition), graphql_params});
  struct View {
    const char* name;
    std::function<std::expected<bool, StoreError>()> read;  // whether the view found something
    std::vector<BareStatement> statements;
  };
  const View views[] = {
      {"search_summary \"\"",
       [&]() -> std::expected<bool, StoreError> {
         auto summary = search_summary(reader, "", 40);
         if (!summary) return std::unexpected(summary.error());
         return summary->has_value();
       },
       summary_statements("1 = 1", {})},
      {"traces_overview \"\"",
       [&]() -> std::expected<bool, StoreError> {
         auto overview = traces_overview(reader, "", 60, "operation");
         if (!overview) return std::unexpected(overview.error());
         return true;
       },
       {{fmt::format("SELECT {} FROM traces WHERE 1 = 1 ORDER BY start", kTraceColumns), {}}}},
      {"endpoint_detail GET /orders/{id}",
       [&]() -> std::expected<bool, StoreError> {
         auto detail = endpoint_detail(reader, "get", "/orders/{id}", "", 40);
         if (!detail) return std::unexpected(detail.error());
         return detail->has_value();
       },
       summary_statements("kind = 'http' AND method = ? AND route = ?",
                          {std::string("GET"), std::string("/orders/{id}")})},
      {"graphql_detail \"query Orders\"",
       [&]() -> std::expected<bool, StoreError> {
         auto detail = graphql_detail(reader, "query Orders", "", 40);
         if (!detail) return std::unexpected(detail.error());
         return detail->has_value();
       },
       graphql_statements},
  };
  for (const View& view : views) {
    const auto [read_ms, floor_ms] = paired_ms(
        runs,
        [&] {
          auto found = view.read();
          if (!found) return report_error(view.name, found.error());
          if (!*found) report_error(view.name, StoreError::search("found nothing"));
        },
        [&] { bare_selects(file, view.statements); });
    floor_row(view.name, read_ms, floor_ms, target_ms);
  }
  return ok;
}

bool run(const fs::path& directory, int count, double target_ms, double grouped_target_ms, int runs) {
  const fs::path file = qb::store::store_path(directory / fmt::format("reads_{}", count));
  fs::remove_all(file.parent_path());
  const auto fill_begin = Clock::now();
  if (!fill_store_apart(file, count)) return false;
  std::printf("store of %d traces (written in %.1f s, %.1f MB); target under %.0f ms per call\n", count,
              std::chrono::duration<double>(Clock::now() - fill_begin).count(),
              static_cast<double>(fs::file_size(file)) / 1e6, target_ms);

  const qb::store::StoreReader reader(file);
  const std::string columns(qb::store::kTraceColumns);
  struct ListCase {
    const char* name;
    const char* search;
    std::string bare_sql;
    std::vector<qb::store::SqlValue> params;
  };
  const ListCase lists[] = {
      {"list_traces \"\"", "", fmt::format("SELECT {} FROM traces WHERE 1 = 1 ORDER BY start DESC LIMIT ?", columns),
       {kPage + 1}},
      {"list_traces route:/orders/*", "route:/orders/*",
       fmt::format("SELECT {} FROM traces WHERE (route LIKE ? ESCAPE '\\') ORDER BY start DESC LIMIT ?", columns),
       {std::string("/orders/%"), kPage + 1}},
      {"list_traces checkout (1 in 6)", "checkout",
       fmt::format("SELECT {} FROM traces WHERE (name LIKE ? ESCAPE '\\' OR path LIKE ? ESCAPE '\\') ORDER BY start "
                   "DESC LIMIT ?",
                   columns),
       {std::string("%checkout%"), std::string("%checkout%"), kPage + 1}},
      {"list_traces nosuchword (no match)", "nosuchword",
       fmt::format("SELECT {} FROM traces WHERE (name LIKE ? ESCAPE '\\' OR path LIKE ? ESCAPE '\\') ORDER BY start "
                   "DESC LIMIT ?",
                   columns),
       {std::string("%nosuchword%"), std::string("%nosuchword%"), kPage + 1}},
  };
  for (const ListCase& c : lists) {
    std::size_t shown = 0;
    const double read_ms = ms_per_call(runs, [&] {
      auto page = qb::store::list_traces(reader, c.search, kPage, std::nullopt);
      if (!page) std::fprintf(stderr, "%s: %s\n", c.name, page.error().text().c_str());
      shown = page ? page->rows.size() : 0;
    });
    const double base_ms = ms_per_call(runs, [&] { bare_select(file, c.bare_sql, c.params); });
    row(c.name, read_ms, base_ms, target_ms);
    if (std::string_view(c.search) != "nosuchword" && shown != static_cast<std::size_t>(kPage)) {
      std::fprintf(stderr, "%s: %zu rows, expected %lld\n", c.name, shown, static_cast<long long>(kPage));
    }
  }

  auto issues = qb::store::matching_issues(reader, "orders", 1);
  if (!issues || issues->empty()) {
    std::fprintf(stderr, "no issue on orders\n");
    return false;
  }
  const std::string fingerprint = *(*issues)[0].find("fingerprint")->as_string();
  std::size_t traces = 0;
  const double detail_ms = ms_per_call(runs, [&] {
    auto detail = qb::store::issue_detail(reader, fingerprint, "", 40, 50);
    if (!detail || !detail->has_value()) std::fprintf(stderr, "issue_detail failed\n");
  });
  // The baseline runs the statements the read runs: every matching trace's id and statistics
  // columns, oldest first, then the list columns of the newest 50 by id.
  const std::string stats_sql = fmt::format(
      "SELECT id, {} FROM traces WHERE id IN (SELECT trace_id FROM issue_traces WHERE fingerprint = ?) AND (1 = 1) "
      "ORDER BY start",
      qb::store::kTraceStatsColumns);
  const double detail_base_ms = ms_per_call(runs, [&] {
    std::vector<std::string> ids;
    traces = static_cast<std::size_t>(bare_select(file, stats_sql, {fingerprint}, &ids));
    std::vector<qb::store::SqlValue> latest;
    std::string list_sql = fmt::format("SELECT {} FROM traces WHERE id IN (", columns);
    for (std::size_t i = 0; i < std::min<std::size_t>(50, ids.size()); ++i) {
      list_sql += i == 0 ? "?" : ", ?";
      latest.emplace_back(ids[ids.size() - 1 - i]);
    }
    list_sql += ")";
    bare_select(file, list_sql, latest);
  });
  row(fmt::format("issue_detail ({} traces)", traces).c_str(), detail_ms, detail_base_ms, target_ms);

  const std::string target =
      grouped_target_ms < 1e9 ? fmt::format(" and under {:.0f} ms per call", grouped_target_ms) : std::string();
  std::printf("grouped pages and views of %d traces; target at most twice the floor%s\n", count, target.c_str());
  return run_grouped(file, reader, grouped_target_ms, runs);
}

}  // namespace

int main(int argc, char** argv) {
  qb::base::keep_freed_heap_for_reuse();  // as the agent's own entry does
  const fs::path directory = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "qb_bench_store_reads";
  fs::create_directories(directory);
  constexpr double kNone = 1e18;
  const bool ok = run(directory, 2'000, 5.0, 20.0, 200) && run(directory, 100'000, 100.0, kNone, 20);
  if (std::getenv("QB_BENCH_KEEP") == nullptr) {  // set it to look at the stores afterwards
    fs::remove_all(directory / "reads_2000");
    fs::remove_all(directory / "reads_100000");
  }
  return ok ? 0 : 1;
}
