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
// Usage: bench_store_reads [directory for the scratch stores, default the system's temporary one]

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/heap_tuning.hpp"
#include "bench/read_store.hpp"
#include "store/read/issue_reads.hpp"
#include "store/read/list_traces.hpp"
#include "store/read/query_rows.hpp"
#include "store/read/store_reader.hpp"
#include "store/read/trace_row.hpp"
#include "store/read/trace_stats.hpp"
#include "store/write/store_file.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using qb::bench::bare_select;
using qb::bench::ms_per_call;
constexpr std::int64_t kStart = 1'730'000'000'000'000;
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

std::string trace_json(int n) {
  const Route& r = kRoutes[n % 6];
  const std::int64_t start = kStart + static_cast<std::int64_t>(n) * 10'000;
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

void row(const char* what, double read_ms, double base_ms, double target_ms) {
  std::printf("  %-34s %9.3f ms  baseline %9.3f ms  ratio %5.2f  %s\n", what, read_ms, base_ms,
              base_ms > 0 ? read_ms / base_ms : 0.0, read_ms < target_ms ? "ok" : "OVER TARGET");
}

bool run(const fs::path& directory, int count, double target_ms, int runs) {
  const fs::path file = qb::store::store_path(directory / fmt::format("reads_{}", count));
  fs::remove_all(file.parent_path());
  const auto fill_begin = Clock::now();
  if (!qb::bench::fill_store_apart(file, count, trace_json)) return false;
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
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  qb::base::keep_freed_heap_for_reuse();  // as the agent's own entry does
  const fs::path directory = qb::bench::scratch_directory(argc, argv, "qb_bench_store_reads");
  const bool ok = run(directory, 2'000, 5.0, 200) && run(directory, 100'000, 100.0, 20);
  qb::bench::remove_scratch_stores(directory, {"reads_2000", "reads_100000"});
  return ok ? 0 : 1;
}
