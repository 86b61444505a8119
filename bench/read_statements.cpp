// How long each read of the console and the MCP tools holds the store: every console route the
// console repeats (with no search text, with a time filter, with other search text) and every MCP
// tool, run in this process through the console's own router and the tools' own dispatch on the
// stores of bench_console_reads (bench/console_traces.hpp: about 50 spans, 20 calls and 10 logs per
// request), with SQLite's profile hook on every connection the reads open. A statement holds the
// write-ahead log from its first step to its reset, so its run time is what the log's checkpoint
// may have to wait for. Each read prints its median time and, over all its runs, its longest
// statement and how many statements it ran, beside the head of that statement's SQL. Target at
// 300,000 traces: no statement over 250 ms. The call reads' plain SQL ("plain ...") runs too, as
// the baseline none of them may be slower than.
//
// The stores are the pristine ones bench_console_reads keeps (QB_BENCH_KEEP) in the same scratch
// directory, read in place; a missing one is written first (a 300,000-trace store takes some minutes).
//
// Usage: bench_read_statements [scratch directory] [sizes, default 2000,100000,300000] [runs, default 5]
//        QB_BENCH_ROUTES=calls,issues  only the reads whose name holds one of these texts
//        QB_BENCH_PLAIN=0              without the plain SQL baselines (minutes at 300,000 traces)

#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "bench/agent_process.hpp"
#include "bench/console_store.hpp"
#include "bench/console_traces.hpp"
#include "bench/read_store.hpp"
#include "console/router.hpp"
#include "json/reader.hpp"
#include "mcp/server/tool_server.hpp"
#include "mcp/tools/dispatch.hpp"
#include "store/read/detail/plain_sql_reads.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qb::bench::fail;

// The longest statement since the last reset and how many ran, from every connection of the process.
struct Profile {
  std::mutex mutex;
  std::int64_t longest_ns = 0;
  std::string longest_sql;
  std::int64_t statements = 0;

  void reset() {
    std::lock_guard lock(mutex);
    longest_ns = 0;
    longest_sql.clear();
    statements = 0;
  }
};
Profile& profile() {
  static Profile p;
  return p;
}

int on_trace(unsigned type, void*, void* stmt, void* ns) {
  if (type != SQLITE_TRACE_PROFILE) return 0;
  const std::int64_t took = *static_cast<const std::int64_t*>(ns);
  Profile& p = profile();
  std::lock_guard lock(p.mutex);
  ++p.statements;
  if (took > p.longest_ns) {
    p.longest_ns = took;
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    p.longest_sql = sql != nullptr ? sql : "";
  }
  return 0;
}

int install_profile(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, on_trace, nullptr);
  return SQLITE_OK;
}

// One read: a console target, an MCP tool with its arguments as JSON text, or a baseline store read.
struct Read {
  std::string what;
  std::string target;     // console
  std::string tool;       // MCP
  std::string arguments;  // MCP
  std::function<void(const qb::store::StoreReader&)> plain;  // the plain SQL the read replaced, as a baseline
};

// `hot_issue`: the fingerprint with the most traces in the store.
std::vector<Read> all_reads(const std::string& hot_issue) {
  std::vector<Read> reads;
  const auto console = [&](std::string what, std::string target) {
    reads.push_back({std::move(what), std::move(target), {}, {}, {}});
  };
  const auto mcp = [&](std::string what, std::string tool, std::string arguments) {
    reads.push_back({std::move(what), {}, std::move(tool), std::move(arguments), {}});
  };
  console("counts", "/api/counts");
  console("search values", "/api/values");
  console("counts of a service", "/api/counts?service=billing");
  console("search values of a service", "/api/values?service=billing");
  console("services (apps)", "/api/services?q=kind%3Aapp");
  console("services", "/api/services");
  console("services since:15m", "/api/services?q=since%3A15m");
  console("endpoints", "/api/endpoints");
  console("endpoints since:15m", "/api/endpoints?q=since%3A15m");
  console("endpoints overview", "/api/traces/overview?q=kind%3Ahttp&group=endpoint");
  console("graphql", "/api/graphql");
  console("graphql since:15m", "/api/graphql?q=since%3A15m");
  console("graphql overview", "/api/traces/overview?q=operation%3A*&group=operation");
  console("tasks", "/api/tasks");
  console("tasks overview", "/api/traces/overview?q=kind%3Atask&group=operation");
  console("endpoints detail", "/api/endpoints/detail?method=GET&route=%2Forders%2F%7Bid%7D");
  console("websockets", "/api/websockets");
  console("jobs", "/api/jobs");
  console("rpc", "/api/rpc");
  console("issues", "/api/issues?q=kind%21%3Derror");
  console("errors", "/api/issues?q=kind%3Aerror");
  console("issues since:1d", "/api/issues?q=since%3A1d");
  console("issues of a service", "/api/issues?q=service%3Ashop");
  console("issue detail of a hot issue", "/api/issues/detail?fingerprint=" + hot_issue);
  console("sql calls", "/api/calls?system=sql");
  console("sql calls q=*", "/api/calls?system=sql&q=*");
  console("sql calls since:15m", "/api/calls?system=sql&q=since%3A15m");
  // The stores were written up to some time ago: their last quarter of an hour ({last15m}).
  console("sql calls last 15m", "/api/calls?system=sql&q=since%3A{last15m}");
  console("sql calls summary last 15m", "/api/calls/summary?system=sql&q=since%3A{last15m}");
  console("sql calls summary", "/api/calls/summary?system=sql");
  console("sql calls summary target", "/api/calls/summary?system=sql&q=target%3Adefault");
  console("sql calls summary q=*", "/api/calls/summary?system=sql&q=*");
  console("calls op:SELECT", "/api/calls?q=op%3ASELECT");
  console("redis calls", "/api/calls?system=redis");
  console("redis calls summary", "/api/calls/summary?system=redis");
  console("traces", "/api/traces");
  console("traces of a rare user", "/api/traces?q=user%3Anobody");
  console("traces summary", "/api/traces/summary?q=kind%3Ahttp");
  console("graphql detail", "/api/graphql/detail?operation=query%20Orders");
  console("logs", "/api/logs");
  console("logs of a rare logger", "/api/logs?q=logger%3Anobody");
  console("mails", "/api/mails");
  mcp("mcp find_traces", "find_traces", R"({"query": ""})");
  mcp("mcp find_traces rare", "find_traces", R"({"query": "user:nobody"})");
  mcp("mcp list_issues", "list_issues", R"({})");
  mcp("mcp get_issue of a hot issue", "get_issue", fmt::format(R"({{"fingerprint": "{}"}})", hot_issue));
  mcp("mcp list_endpoints", "list_endpoints", R"({})");
  mcp("mcp list_calls sql", "list_calls", R"({"query": "system:sql"})");
  mcp("mcp search_logs", "search_logs", R"({"query": "level>=warning"})");
  // The plain SQL of the call reads, which no quick read may be slower than.
  if (const char* plain = std::getenv("QB_BENCH_PLAIN"); plain != nullptr && std::string_view(plain) == "0") {
    return reads;
  }
  const auto plain_groups = [&](std::string what, std::string search) {
    reads.push_back({std::move(what), {}, {}, {}, [search](const qb::store::StoreReader& reader) {
                       if (!qb::store::detail::call_groups_by_sql(reader, search, 100)) fail("plain call groups");
                     }});
  };
  const auto plain_summary = [&](std::string what, std::string search) {
    reads.push_back({std::move(what), {}, {}, {}, [search](const qb::store::StoreReader& reader) {
                       if (!qb::store::detail::calls_summary_by_sql(reader, search)) fail("plain calls summary failed");
                     }});
  };
  plain_groups("plain sql calls", "system:sql ");
  plain_groups("plain sql calls q=*", "system:sql *");
  plain_groups("plain sql calls since:15m", "system:sql since:15m");
  plain_summary("plain sql calls summary", "system:sql ");
  plain_summary("plain sql calls summary target", "system:sql target:default");
  plain_summary("plain sql calls summary q=*", "system:sql *");
  plain_groups("plain calls op:SELECT", "op:SELECT");
  plain_groups("plain redis calls", "system:redis ");
  plain_summary("plain redis calls summary", "system:redis ");
  return reads;
}

std::vector<Read> reads(const std::string& hot_issue) {
  std::vector<Read> chosen = all_reads(hot_issue);
  const char* only = std::getenv("QB_BENCH_ROUTES");
  if (only == nullptr) return chosen;
  std::erase_if(chosen, [only](const Read& read) {
    for (std::string_view rest = only; !rest.empty();) {
      const std::size_t comma = rest.find(',');
      if (read.what.find(rest.substr(0, comma)) != std::string::npos) return false;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return true;
  });
  return chosen;
}

// One request through the router, run to its end on an I/O context of its own.
qb::http::Response answer(const qb::http::Handler& handler, qb::http::Request request) {
  boost::asio::io_context io;
  std::optional<qb::http::Response> out;
  boost::asio::co_spawn(io, handler.answer(std::move(request)), [&](std::exception_ptr e, qb::http::Response res) {
    if (!e) out = std::move(res);
  });
  io.run();
  if (!out) fail("the handler threw");
  return std::move(*out);
}

// The fingerprint with the most issue traces, read before the measured reads.
std::string hot_issue_of(const fs::path& file) {
  sqlite3* db = nullptr;
  std::string fingerprint;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT fingerprint FROM issue_traces GROUP BY fingerprint ORDER BY COUNT(*) DESC LIMIT 1",
                           -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      fingerprint = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  if (fingerprint.empty()) fail("the store has no issue");
  return fingerprint;
}

// The newest trace's start less 15 minutes, as the search language writes a time.
std::string last_quarter_of(const fs::path& file) {
  sqlite3* db = nullptr;
  std::int64_t newest = 0;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT max(start) FROM traces", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      newest = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  const std::time_t at = (newest - 15LL * 60 * 1'000'000) / 1'000'000;
  std::tm utc{};
  gmtime_r(&at, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// The process's peak resident size in MiB since the last reset_peak_rss().
std::int64_t peak_rss_mib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::strtoll(line.c_str() + 6, nullptr, 10) / 1024;
  }
  return -1;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string head_of(std::string sql) {
  std::replace(sql.begin(), sql.end(), '\n', ' ');
  return sql.size() > 90 ? sql.substr(0, 90) + "..." : sql;
}

void run_size(const fs::path& scratch, int size, int runs) {
  // The reads change nothing, so they read the pristine store in place: several runs may share it.
  const fs::path file = qb::bench::console_store(scratch / fmt::format("console-{}", size), size);
  std::printf("== %d traces, store file %.2f GB\n", size, fs::file_size(file) / 1e9);
  std::printf("  %-28s %9s %12s %6s %8s  %s\n", "read", "p50 ms", "longest ms", "stmts", "peak MiB", "longest statement");
  std::fflush(stdout);

  boost::asio::thread_pool pool(2);
  const qb::store::StoreReader reader = qb::store::new_store_reader(file);
  auto router = qb::console::build_router(qb::store::new_store_reader(file), qb::protocol::ActivityTracker{},
                                          pool.get_executor(), false, {});
  qb::mcp::ToolServer tools = qb::mcp::new_tool_server(file.parent_path(), false);
  tools.reader = qb::store::new_store_reader(file);
  tools.db_path = file;
  const std::string last15m = last_quarter_of(file);
  for (Read read : reads(hot_issue_of(file))) {
    if (const auto at = read.target.find("{last15m}"); at != std::string::npos) {
      read.target.replace(at, std::string_view("{last15m}").size(), last15m);
    }
    std::vector<double> ms;
    std::int64_t longest_ns = 0;
    std::string longest_sql;
    std::int64_t statements = 0;
    reset_peak_rss();
    for (int run = 0; run < runs; ++run) {
      profile().reset();
      const auto began = Clock::now();
      if (read.plain) {
        read.plain(reader);
      } else if (!read.target.empty()) {
        const auto res = answer(*router, {boost::beast::http::verb::get, read.target, 11});
        if (res.result_int() != 200) fail(fmt::format("{} answered {}: {}", read.target, res.result_int(), res.body().view()));
      } else {
        auto arguments = qb::json::parse(read.arguments);
        if (!arguments || arguments->as_object() == nullptr) fail("bad arguments of " + read.what);
        const auto outcome = qb::mcp::dispatch_tool(tools, read.tool, *arguments->as_object());
        if (outcome.kind != qb::mcp::ToolOutcome::Kind::kText) fail(read.what + ": " + outcome.text);
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
      std::lock_guard lock(profile().mutex);
      statements = std::max(statements, profile().statements);
      if (profile().longest_ns > longest_ns) {
        longest_ns = profile().longest_ns;
        longest_sql = profile().longest_sql;
      }
    }
    std::sort(ms.begin(), ms.end());
    std::printf("  %-28s %9.1f %12.1f %6lld %8lld  %s\n", read.what.c_str(), ms[ms.size() / 2], longest_ns / 1e6,
                static_cast<long long>(statements), static_cast<long long>(peak_rss_mib()),
                head_of(longest_sql).c_str());
    std::fflush(stdout);
  }
  pool.join();
}

}  // namespace

int main(int argc, char** argv) {
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(install_profile));
  const fs::path scratch = qb::bench::scratch_directory(argc, argv, "qb-console-reads");
  const std::vector<int> sizes = qb::bench::console_sizes(argc, argv);
  const int runs = argc > 3 ? std::stoi(argv[3]) : 5;
  for (const int size : sizes) run_size(scratch, size, runs);
  return 0;
}
