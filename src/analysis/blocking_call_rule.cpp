/*
 * Reports spans flagged as blocking the event loop, one issue per pair of span kind and code
 * origin. A first pass over the trace sorts flagged spans into groups, and a second adds up each
 * group's durations and words an issue for those that reach the minimum. Issues come out in the
 * order in which their groups first appear in the trace.
 */
#include <unordered_map>

#include <fmt/format.h>

#include "analysis/attrs.hpp"
#include "analysis/issue_model.hpp"
#include "analysis/rules.hpp"

// Synchronous calls made on an asynchronous event loop stall every other request on that loop. The
// SDK marks such spans; a group is reported once together its calls held the loop for 5 ms, a
// fixed amount below which the stall is not worth a rewrite.

namespace qb::analysis {
namespace {

// The bound is inclusive and applies to the group's sum: two calls of 2,500 microseconds are
// reported, one of 4,999 is not.
constexpr std::int64_t kMinBlockedMicros = 5000;

struct KindText {
  std::string_view kind;
  std::string_view one;
  std::string_view many;
  std::string_view hint;
};

constexpr KindText kKinds[] = {
    {"http.client", "HTTP call", "HTTP calls",
     "This call ran on the event loop's thread: every other request waited until it answered. Use an async client: "
     "httpx.AsyncClient or aiohttp."},
    {"redis", "Redis command", "Redis commands",
     "This command ran on the event loop's thread. Use redis.asyncio's client."},
    {"cache", "cache call", "cache calls",
     "This cache call ran on the event loop's thread. Use the cache's async API (aget, aset)."},
    {"sql", "query", "queries",
     "This query ran on the event loop's thread: every other request waited for it. In Django use the async ORM "
     "(aget, afirst, async for) or sync_to_async; elsewhere an async driver (asyncpg, psycopg's AsyncConnection, "
     "aiosqlite)."},
};
constexpr KindText kOtherKind{
    "", "call", "calls",
    "This call ran on the event loop's thread. Use an async client, or run it in a thread (asyncio.to_thread, "
    "sync_to_async)."};

// Kinds match byte for byte, and an unlisted one gets the general wording. The result refers to a
// constant table, so it stays valid after the call.
const KindText& texts_for(std::string_view kind) {
  for (const KindText& k : kKinds) {
    if (k.kind == kind) return k;
  }
  return kOtherKind;
}

}  // namespace

std::vector<protocol::Issue> blocking_call_rule(const protocol::Trace& trace) {
  // The kind and the span pointers borrow from the trace, which must not change while groups
  // exist; the origin is owned.
  struct Group {
    std::string_view kind;
    std::string origin;
    std::vector<const protocol::Span*> spans;
  };
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> index;
  std::string key;
  for (const protocol::Span& span : trace.spans) {
    const json::Value* flag = find_attr(span.attrs, "code.blocks_event_loop");
    // Only a JSON true counts; the number 1 or the string "true" leaves the span out.
    if (flag == nullptr || flag->as_bool() == nullptr || !*flag->as_bool()) continue;
    std::string origin = attr_text(find_attr(span.attrs, "code.origin"));
    // The length prefix keeps different pairs apart: kind "ab" with origin "c" gives "2:abc", kind
    // "a" with origin "bc" gives "1:abc".
    key = std::to_string(span.kind.size());
    key.push_back(':');
    key.append(span.kind).append(origin);
    // The size before the push is the index the new group will get. For a known key the stored
    // index stays.
    auto [it, inserted] = index.try_emplace(key, groups.size());
    if (inserted) groups.push_back(Group{span.kind, std::move(origin), {}});
    groups[it->second].spans.push_back(&span);
  }

  std::vector<protocol::Issue> issues;
  for (const Group& group : groups) {
    std::uint64_t total = 0;  // wraps, as durations are not checked for range
    for (const protocol::Span* span : group.spans) total += static_cast<std::uint64_t>(span->duration);
    const auto blocked = static_cast<std::int64_t>(total);
    if (blocked < kMinBlockedMicros) continue;
    std::optional<std::string> culprit;
    if (!group.origin.empty()) culprit = group.origin;
    // Computed before the issue is built, because the culprit is moved away in that call and the
    // order of argument evaluation is not fixed. The fingerprint takes this stripped form, while
    // the issue keeps the full origin.
    std::optional<std::string> stripped = strip_line_numbers(culprit);
    const KindText& texts = texts_for(group.kind);
    const std::size_t n = group.spans.size();
    issues.push_back(new_issue(
        issue_fingerprint("blocking-call", {group.kind, std::optional<std::string_view>(stripped)}), "blocking-call",
        fmt::format("Blocking call in async code: {} {}, {} ms \u00b7 {}", n, n == 1 ? texts.one : texts.many,
                    round_ms(blocked), group.spans.front()->name),
        std::move(culprit), std::string(texts.hint), n, span_ids_of(group.spans)));
  }
  return issues;
}

}  // namespace qb::analysis
