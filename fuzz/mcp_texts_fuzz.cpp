// Any stored trace document, related-traces object or store row, rendered as the MCP tools render
// them: nothing crashes, recursion stays bounded whatever the spans' parent links, and every text
// that comes out of valid input is valid UTF-8 (texts are cut by characters, never inside one).
// The input also goes through the JSON-RPC message reader as one line from a client.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "json/reader.hpp"
#include "mcp/compact/compare_view.hpp"
#include "mcp/compact/lenient.hpp"
#include "mcp/compact/listing_lines.hpp"
#include "mcp/compact/text.hpp"
#include "mcp/compact/trace_view.hpp"
#include "mcp/server/jsonrpc.hpp"

namespace {

void check(const std::string& text) {
  if (!qb::base::is_valid_utf8(text)) std::abort();
  const std::string cut = qb::mcp::cut_answer(text);
  if (!qb::base::is_valid_utf8(cut) || cut.size() > qb::mcp::kAnswerLimit + 100) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qb::mcp;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)read_message(input);
  auto doc = qb::json::parse(input);
  if (!doc) return 0;
  constexpr std::int64_t kNow = 1'700'000'000'000'000;
  const qb::json::Value& related = member_of(*doc, "related");
  for (const Focus focus : {Focus::kIssues, Focus::kTree, Focus::kSql, Focus::kLogs}) {
    check(trace_view(*doc, related, focus, kNow, true));
  }
  check(compare_view(*doc, member_of(*doc, "other")));
  const qb::json::Object& row = object_of(*doc);
  check(trace_line(row, kNow));
  check(issue_line(row, kNow));
  check(endpoint_line(row, kNow));
  check(call_line(row));
  check(log_line(row, kNow));
  return 0;
}
