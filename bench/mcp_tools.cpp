// Latency of the MCP tools as a client gets them from dispatch_tool (argument reading, the store
// check, the reads, rendering and the cut), over a store of 2,000 realistic traces (the default
// limit; 50 spans and 10 logs each), with one extra trace of 5,000 spans for get_trace; then the
// listings over 100,000 traces, to show which grow with the store. Each figure is milliseconds per
// call beside a baseline measured in the same run: the store reads the tool makes, called directly
// and rendering nothing. The ratio is the tool's own cost over its reads. Targets: under 20 ms per
// call at 2,000 traces, under 50 ms for get_trace of 5,000 spans.
//
// Usage: bench_mcp_tools [directory for the scratch stores, default the system's temporary one]


#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/heap_tuning.hpp"
#include "bench/read_store.hpp"
#include "bench/realistic_trace.hpp"
#include "json/reader.hpp"
#include "mcp/server/tool_server.hpp"
#include "mcp/tools/dispatch.hpp"
#include "store/groups/grouped_pages.hpp"
#include "store/read/call_reads.hpp"
#include "store/read/issue_reads.hpp"
#include "store/read/list_logs.hpp"
#include "store/read/list_traces.hpp"
#include "store/read/related_traces.hpp"
#include "store/read/trace_doc.hpp"
#include "store/write/store_file.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kBigId = "01JBZZZZZZZZZZZZZZZZZZZZZZ";

// A request of 5,000 spans: 100 views, each with 49 SQL and Redis calls below it, an N+1 on one of
// them and a failing call.
std::string big_trace(std::uint64_t start) {
  std::string spans = fmt::format(R"({{"id":"root","kind":"view","name":"report","start":{},"duration":4000000}})", start);
  for (int v = 0; v < 100; ++v) {
    spans += fmt::format(R"(,{{"id":"v{}","parent_id":"root","kind":"function","name":"section {}","start":{},)"
                         R"("duration":39000}})",
                         v, v % 10, start + v * 40000);
    for (int c = 0; c < 49; ++c) {
      const bool sql = c % 7 != 6;
      spans += fmt::format(
          R"(,{{"id":"v{}c{}","parent_id":"v{}","kind":"{}","name":"{}","start":{},"duration":{},"status":"{}",)"
          R"("attrs":{{"db.statement":"{}","code.origin":"reports/views.py:{}"}}}})",
          v, c, v, sql ? "sql" : "redis", sql ? "SELECT row" : "GET", start + v * 40000 + c * 700, 300 + c * 10,
          v == 42 && c == 3 ? "error" : "ok",
          sql ? fmt::format("SELECT * FROM report_row WHERE section = %s AND kind = {}", c % 5) : "GET cache:k",
          100 + c % 5);
    }
  }
  return fmt::format(R"({{"id":"{}","kind":"http","name":"GET /report","start":{},"duration":4000000,)"
                     R"("attrs":{{"http.method":"GET","http.path":"/report","http.route":"/report","http.status_code":200}},)"
                     R"("spans":[{}],"logs":[{{"time":{},"level":"warning","logger":"reports","message":"slow"}}]}})",
                     kBigId, start, spans, start);
}

// The benchmark's traces and, last, the big one, in a child process (see bench/read_store.hpp);
// with a multiple of 500 traces the big one is written in a batch of its own.
bool fill_store_apart(const fs::path& file, int count) {
  qb::bench::TraceBuilder builder;
  return qb::bench::fill_store_apart(file, count + 1, [&builder, count](int n) {
    return n < count ? builder.build(n) : big_trace(1730000000000000 + static_cast<std::uint64_t>(count) * 100000);
  });
}

using qb::bench::ms_per_call;

qb::json::Object args(const std::string& text) { return *qb::json::parse(text)->as_object(); }

// The stored document of one trace, parsed: what load_trace reads.
void load(const qb::store::StoreReader& reader, std::string_view id) {
  auto text = qb::store::trace_doc(reader, id);
  if (!text || !*text || !qb::json::parse(**text)) std::fprintf(stderr, "no document %s\n", std::string(id).c_str());
}

// What get_trace reads: the document and the traces linked to it.
void load_with_related(const qb::store::StoreReader& reader, std::string_view id) {
  load(reader, id);
  if (!qb::store::related_traces(reader, id)) std::fprintf(stderr, "no related traces\n");
}

// The real client's round trips (bench/mcp_round_trips.mjs) over the same store, when Node and the
// end-to-end tests' packages are there.
void round_trips(const fs::path& dir) {
  const fs::path script = fs::path(QB_SOURCE_DIR) / "bench" / "mcp_round_trips.mjs";
  if (!fs::exists(fs::path(QB_SOURCE_DIR) / "e2e" / "node_modules")) {
    std::printf("  real client: skipped (no e2e/node_modules: run scripts/setup)\n");
    return;
  }
  std::fflush(nullptr);
  const std::string command = fmt::format("node '{}' '{}' '{}'", script.string(), QB_AGENT_BINARY, dir.string());
  if (std::system(command.c_str()) != 0) std::printf("  real client: failed\n");
}

struct Case {
  std::string name;
  std::string tool;
  std::string arguments;
  std::function<void()> floor;  // the store reads the tool makes
};

bool run(const fs::path& directory, int count, bool listings_only, double target_ms, int runs) {
  const fs::path dir = directory / fmt::format("mcp_{}", count);
  const fs::path file = qb::store::store_path(dir);
  fs::remove_all(dir);
  const auto fill_begin = Clock::now();
  if (!fill_store_apart(file, count)) return false;
  std::printf("store of %d traces (written in %.1f s, %.1f MB); %s\n", count,
              std::chrono::duration<double>(Clock::now() - fill_begin).count(),
              static_cast<double>(fs::file_size(file)) / 1e6,
              listings_only ? "the listings, no target" : fmt::format("target under {:.0f} ms per call", target_ms).c_str());

  const qb::mcp::ToolServer server = qb::mcp::new_tool_server(dir, false);
  const qb::store::StoreReader& reader = server.reader;
  auto newest = qb::store::list_traces(reader, "", 3, std::nullopt);
  auto issues = qb::store::matching_issues(reader, "", 1);
  if (!newest || newest->rows.size() < 3 || !issues || issues->empty()) return false;
  const auto id_of = [&](std::size_t i) { return *newest->rows[i].find("id")->as_string(); };
  const std::string fingerprint = *(*issues)[0].find("fingerprint")->as_string();
  const std::string small = id_of(1);  // the newest is the big trace
  const std::string older = id_of(2);

  std::vector<Case> cases = {
      {"find_traces", "find_traces", "{}", [&] { (void)qb::store::list_traces(reader, "", 10, std::nullopt); }},
      {"find_traces status>=500", "find_traces", R"({"query":"status>=500","limit":50})",
       [&] { (void)qb::store::list_traces(reader, "status>=500", 50, std::nullopt); }},
      {"list_issues", "list_issues", "{}", [&] { (void)qb::store::matching_issues(reader, "", 20); }},
      {"list_endpoints", "list_endpoints", "{}", [&] { (void)qb::store::endpoints_page(reader, "", 20); }},
      {"list_calls", "list_calls", "{}", [&] { (void)qb::store::call_groups(reader, "", 20); }},
      {"search_logs", "search_logs", "{}", [&] { (void)qb::store::list_logs(reader, "", 50, std::nullopt); }},
      {"search_logs level>=warning", "search_logs", R"({"query":"level>=warning"})",
       [&] { (void)qb::store::list_logs(reader, "level>=warning", 50, std::nullopt); }},
      {"get_issue", "get_issue", fmt::format(R"({{"fingerprint":"{}"}})", fingerprint),
       [&] { (void)qb::store::issue_detail(reader, fingerprint, "", 1, 10); }},
  };
  if (!listings_only) {
    for (const char* focus : {"issues", "tree", "sql", "logs"}) {
      cases.push_back({fmt::format("get_trace 50 spans, {}", focus), "get_trace",
                       fmt::format(R"({{"id":"{}","focus":"{}"}})", small, focus), [&] { load_with_related(reader, small); }});
    }
    for (const char* focus : {"issues", "tree", "sql", "logs"}) {
      cases.push_back({fmt::format("get_trace 5,000 spans, {}", focus), "get_trace",
                       fmt::format(R"({{"id":"{}","focus":"{}"}})", kBigId, focus), [&] { load_with_related(reader, kBigId); }});
    }
    cases.push_back({"compare_traces", "compare_traces",
                     fmt::format(R"({{"before":"{}","after":"{}"}})", older, small), [&] {
                       load(reader, older);
                       load(reader, small);
                     }});
    cases.push_back({"wait_for_trace (one is there)", "wait_for_trace", fmt::format(R"({{"after":"{}"}})", older), [&] {
                       load(reader, older);
                       (void)qb::store::list_traces(reader, "", 20, std::nullopt);
                       load_with_related(reader, small);
                     }});
  }

  for (const Case& c : cases) {
    const qb::json::Object call_args = args(c.arguments);
    qb::mcp::ToolOutcome outcome;
    const double tool_ms = ms_per_call(runs, [&] { outcome = qb::mcp::dispatch_tool(server, c.tool, call_args); });
    if (outcome.kind != qb::mcp::ToolOutcome::Kind::kText) {
      std::fprintf(stderr, "%s: %s\n", c.name.c_str(), outcome.text.c_str());
      return false;
    }
    const double floor_ms = ms_per_call(runs, c.floor);
    const double target = c.name.find("5,000") != std::string::npos ? 50.0 : target_ms;
    std::printf("  %-32s %8.3f ms  baseline (its reads) %8.3f ms  ratio %5.2f  %5zu bytes  %s\n", c.name.c_str(),
                tool_ms, floor_ms, floor_ms > 0 ? tool_ms / floor_ms : 0.0, outcome.text.size(),
                listings_only ? "" : tool_ms < target ? "ok" : "OVER TARGET");
  }
  if (!listings_only) round_trips(dir);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  qb::base::keep_freed_heap_for_reuse();  // as the agent's own entry does
  const fs::path directory = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "qb_bench_mcp_tools";
  fs::create_directories(directory);
  const bool ok = run(directory, 2'000, false, 20.0, 50) && run(directory, 100'000, true, 0, 10);
  if (std::getenv("QB_BENCH_KEEP") == nullptr) fs::remove_all(directory);
  return ok ? 0 : 1;
}
