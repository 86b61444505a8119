// The six grouped pages: what each one hands the frame of grouped_page.hpp. The attributes that a
// page shows or filters on beyond the `traces` columns are read from `attrs` with qb_attr (what
// json_extract gives, read quicker: store/read/detail/attr_function.hpp), so
// they take SQLite's JSON reading (texts as text, numbers as numbers, true as 1, null as NULL).

#include "store/groups/grouped_pages.hpp"

#include <fmt/format.h>

#include "store/groups/group_keys.hpp"
#include "store/search/key_compilers.hpp"
#include "store/search/search_values.hpp"

namespace qb::store {
namespace {

// These fragments go into both the select lists and the search compilers, so what a row shows and
// what a filter tests come from one expression.
constexpr std::string_view kTaskSystem = R"(qb_attr(attrs, 'task.system'))";
constexpr std::string_view kTaskQueue = R"(qb_attr(attrs, 'task.queue'))";
constexpr std::string_view kTaskState = R"(qb_attr(attrs, 'task.state'))";
constexpr std::string_view kTaskWait = R"(qb_attr(attrs, 'task.queue_wait'))";
constexpr std::string_view kOperation = R"(qb_attr(attrs, 'graphql.operation'))";
constexpr std::string_view kOperationType = R"(qb_attr(attrs, 'graphql.operation.type'))";
constexpr std::string_view kOperationName = R"(qb_attr(attrs, 'graphql.operation.name'))";
constexpr std::string_view kWsEvent = R"(qb_attr(attrs, 'ws.event'))";
constexpr std::string_view kRpcSystem = R"(qb_attr(attrs, 'rpc.system'))";
// "manage.py" for a management command (its attributes name it), "custom" for any other traced job.
constexpr std::string_view kJobSource =
    R"(CASE WHEN qb_attr(attrs, 'command.name') IS NULL THEN 'custom' ELSE 'manage.py' END)";

// Free text as one phrase anywhere in the column.
TextCompiler like_text(std::string column) {
  // The closure owns its column because it outlives this call as the page's text compiler. The
  // doubled backslash is a single one in SQL, where it makes a following % or _ in the pattern
  // literal.
  return [column = std::move(column)](std::string_view text) {
    return Clause{column + " LIKE ? ESCAPE '\\'", {contains_pattern(text)}};
  };
}

// Two placeholders take the pattern twice. The outer parentheses keep the OR whole when it is
// joined to other conditions with AND.
Clause websocket_text(std::string_view text) {
  std::string pattern = contains_pattern(text);
  return Clause{"(view LIKE ? ESCAPE '\\' OR path LIKE ? ESCAPE '\\')", {pattern, pattern}};
}

KeyCompiler text_on(std::string_view column) { return text_compiler(std::string(column)); }

// The time and service keys that every page has, with the page's own name key in front.
std::vector<ColumnPair> columns_with(std::string key, std::string column) {
  // Two keys share the start column: since bounds it from below, until from above.
  return {{std::move(key), std::move(column)}, {"service", "service"}, {"since", "start"}, {"until", "start"}};
}

// The kind stands twice: `kind` picks the walk and `where` filters the rows, so they must agree or
// the page comes out empty; grouped_page_query has no walk and relies on `where` alone. SQLite's
// LIKE ignores ASCII case by default, so "GraphQL query Orders" and "graphql mutation AddItem"
// both give an operation, and other names give NULL.
GroupedPage endpoints() {
  return {"endpoints",
          columns_with("route", "route"),
          {{"method", uppercase_compiler(text_on("method"))}},
          like_text("route"),
          "http",
          "method, route, duration, queries, issues, errors, status, http_status, start, CASE WHEN name LIKE "
          "'GraphQL %' THEN name END AS operation",
          "kind = 'http' AND route IS NOT NULL",
          endpoint_key,
          endpoint_row_accumulator};
}

// A search for state:retry is raised to RETRY before it is compared; queue and system are compared
// as typed, so system:RQ does not find rq.
GroupedPage tasks() {
  return {"tasks",
          columns_with("task", "name"),
          {{"queue", text_on(kTaskQueue)},
           {"state", uppercase_compiler(text_on(kTaskState))},
           {"system", text_on(kTaskSystem)}},
          like_text("name"),
          "task",
          fmt::format("name, duration, status, start, issues, queries, {} AS system, {} AS queue, {} AS state, {} AS wait",
                      kTaskSystem, kTaskQueue, kTaskState, kTaskWait),
          "kind = 'task'",
          name_key,
          task_row_accumulator};
}

// The empty kind sends walk_page to the start or id ranges, so one operation can gather http and
// websocket traces, and the condition on the attribute is what keeps other traces out. The
// selected `name` is the operation's name attribute, not the trace's name column.
GroupedPage graphql() {
  return {"graphql",
          columns_with("route", "route"),
          {{"operation", text_on(kOperation)}, {"type", text_on(kOperationType)}},
          like_text(std::string(kOperation)),
          "",
          fmt::format("{} AS operation, duration, status, start, issues, queries, {} AS type, {} AS name", kOperation,
                      kOperationType, kOperationName),
          fmt::format("{} IS NOT NULL", kOperation),
          operation_key,
          graphql_row_accumulator};
}

// Free text searches the `path` column as well as the view, while the selected ws_path comes from
// an attribute. A websocket trace without a view is left out here, though the GraphQL page can
// still list it.
GroupedPage websockets() {
  return {"websockets",
          columns_with("consumer", "view"),
          {{"event", text_on(kWsEvent)}},
          websocket_text,
          "websocket",
          fmt::format("view, duration, status, start, issues, queries, {} AS event, qb_attr(attrs, 'ws.path') AS ws_path",
                      kWsEvent),
          "kind = 'websocket' AND view IS NOT NULL",
          view_key,
          websocket_row_accumulator};
}

// The source is computed, not stored: a command.name of migrate gives manage.py, a missing one
// custom. The filter tests the same CASE, so source:custom finds traces that lack the attribute.
GroupedPage jobs() {
  return {"jobs",
          columns_with("job", "name"),
          {{"source", text_on(kJobSource)}},
          like_text("name"),
          "command",
          fmt::format("name, duration, status, start, issues, queries, {} AS source", kJobSource),
          "kind = 'command'",
          name_key,
          job_row_accumulator};
}

// A trace without rpc.system is still listed, with a NULL system.
GroupedPage rpc() {
  return {"rpc",
          columns_with("rpc", "name"),
          {{"system", text_on(kRpcSystem)}},
          like_text("name"),
          "rpc",
          fmt::format("name, duration, status, start, issues, queries, {} AS system", kRpcSystem),
          "kind = 'rpc'",
          name_key,
          rpc_row_accumulator};
}

}  // namespace

std::expected<std::vector<GroupRow>, StoreError> endpoints_page(const StoreReader& reader, std::string_view search,
                                                                std::int64_t limit) {
  // The description is made anew because the frame moves the compilers out of it.
  return run_grouped_page(endpoints(), reader, search, limit);
}

std::expected<std::vector<GroupRow>, StoreError> tasks_page(const StoreReader& reader, std::string_view search,
                                                            std::int64_t limit) {
  return run_grouped_page(tasks(), reader, search, limit);
}

std::expected<std::vector<GroupRow>, StoreError> graphql_page(const StoreReader& reader, std::string_view search,
                                                              std::int64_t limit) {
  return run_grouped_page(graphql(), reader, search, limit);
}

std::expected<std::vector<GroupRow>, StoreError> websockets_page(const StoreReader& reader, std::string_view search,
                                                                 std::int64_t limit) {
  return run_grouped_page(websockets(), reader, search, limit);
}

std::expected<std::vector<GroupRow>, StoreError> jobs_page(const StoreReader& reader, std::string_view search,
                                                           std::int64_t limit) {
  return run_grouped_page(jobs(), reader, search, limit);
}

std::expected<std::vector<GroupRow>, StoreError> rpc_page(const StoreReader& reader, std::string_view search,
                                                          std::int64_t limit) {
  return run_grouped_page(rpc(), reader, search, limit);
}

// Builds the pages in turn until a name matches exactly: "jobs" makes five and returns the fifth.
// A new page has to join this list to be found by name.
std::optional<GroupedPage> grouped_page_description(std::string_view name) {
  for (GroupedPage (*make)() : {endpoints, tasks, graphql, websockets, jobs, rpc}) {
    GroupedPage page = make();
    if (page.name == name) return page;
  }
  return std::nullopt;
}

}  // namespace qb::store
