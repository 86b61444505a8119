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

#include <stdlib.h>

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

#include "base/heap_tuning.hpp"
#include "bench/read_store.hpp"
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
#include "store/write/store_file.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qb::bench::bare_select;
using qb::bench::fill_store_apart;
using qb::bench::ms_per_call;
using qb::bench::ms_per_call_paired;

constexpr std::int64_t kSpan = 2LL * 3600 * 1'000'000;  // the store covers the two hours before it is written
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

// The bare connection's statements, run one after another: the floor of a read that runs several.
struct BareStatement {
  std::string sql;
  std::vector<qb::store::SqlValue> params;
};
void bare_selects(const fs::path& file, const std::vector<BareStatement>& statements) {
  qb::bench::BareConnection db(file);
  for (const BareStatement& s : statements) db.run(s.sql, s.params);
}

void row(const char* what, double read_ms, double base_ms, double target_ms) {
  std::printf("  %-34s %9.3f ms  baseline %9.3f ms  ratio %5.2f  %s\n", what, read_ms, base_ms,
              base_ms > 0 ? read_ms / base_ms : 0.0, read_ms < target_ms ? "ok" : "OVER TARGET");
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
      const auto [read_ms, floor_ms] = ms_per_call_paired(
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
    const auto [read_ms, floor_ms] = ms_per_call_paired(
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
  const std::int64_t end = qb::store::now_micros();
  if (!fill_store_apart(file, count, [count, end](int n) { return trace_json(n, count, end); })) return false;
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
  const fs::path directory = qb::bench::scratch_directory(argc, argv, "qb_bench_store_reads");
  constexpr double kNone = 1e18;
  const bool ok = run(directory, 2'000, 5.0, 20.0, 200) && run(directory, 100'000, 100.0, kNone, 20);
  qb::bench::remove_scratch_stores(directory, {"reads_2000", "reads_100000"});
  return ok ? 0 : 1;
}
