#include "mcp/tools/wait_for_trace.hpp"

#include <fmt/format.h>

#include <chrono>

#include "mcp/compact/lenient.hpp"
#include "mcp/tools/detail/tools.hpp"
#include "mcp/tools/store_access.hpp"
#include "mcp/tools/tool_arguments.hpp"
#include "mcp/tools/trace_tools.hpp"
#include "store/read/list_traces.hpp"

namespace qb::mcp {
namespace {

// The newest traces looked at per poll: the trace just made is among them unless the app is busy
// with twenty others meanwhile.
constexpr std::int64_t kRowsPerPoll = 20;

}  // namespace

const json::Object* first_new_trace(const std::vector<json::Object>& rows, std::int64_t since, std::string_view after) {
  const json::Object* best = nullptr;
  for (const json::Object& row : rows) {
    const std::int64_t start = int_field(row, "start");
    if (start <= since || text_of(row, "id") == after) continue;
    if (best == nullptr || start < int_field(*best, "start")) best = &row;
  }
  return best;
}

namespace detail {

ToolAnswer wait_for_trace(const ToolServer& server, const json::Object& args) {
  const std::string query = text_argument(args, "query");
  const std::string after = text_argument(args, "after");
  std::int64_t since = 0;
  if (after.empty()) {
    since = server.clock.now_micros();
  } else {
    auto reference = load_trace(server, after);
    if (!reference) return std::unexpected(std::move(reference.error()));
    since = int_field(*reference, "start");
  }
  const std::int64_t timeout = integer_argument(args, "timeout_s", 30, 1, 120);
  const auto deadline = server.clock.monotonic() + std::chrono::seconds(timeout);

  for (;;) {
    // No store yet is no failure here: the app may be about to make its first request.
    if (store_exists(server)) {
      // Only traces that began after `since` can be new: the others are not read at all.
      auto page = store::list_traces_after(server.reader, query, kRowsPerPoll, since);
      if (!page) return std::unexpected(store_failure(page.error()));
      if (const json::Object* found = first_new_trace(page->rows, since, after)) {
        auto doc = load_trace(server, text_of(*found, "id"));
        if (!doc) return std::unexpected(std::move(doc.error()));
        return trace_answer(server, *doc, Focus::kIssues);
      }
    }
    if (server.clock.monotonic() >= deadline) {
      return std::unexpected(fmt::format(
          "No new trace{} in {} s. Is the app running with Quillbrook, and did the request reach it? find_traces "
          "shows what was recorded.",
          query.empty() ? std::string() : fmt::format(" matching `{}`", query), timeout));
    }
    server.clock.sleep(server.poll);
  }
}

}  // namespace detail
}  // namespace qb::mcp
