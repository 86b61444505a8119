/*
 * Builds the tool list that the client reads to learn what it can call. The catalogue is first
 * written as plain ToolDef values, with small helpers producing the argument schemas, and
 * tool_json then wraps a definition in the JSON shape of a tool, adding what is common to them
 * all. Nothing here is consulted when a call arrives: the argument readers hold their own defaults
 * and bounds, so a change to a number or a focus name here has to be repeated there.
 */
#include "mcp/tools/tool_catalogue.hpp"

#include <cstddef>
#include <limits>
#include <utility>

#include "mcp/compact/text.hpp"

namespace qb::mcp {
namespace {

json::Value text_property(std::string_view sentence) {
  json::Object schema;
  schema.set("type", "string");
  schema.set("description", sentence);
  return schema;
}

// The four names are the ones get_trace compares against, and it refuses any other text. A missing
// focus is read there as issues, which is the default given here.
json::Value focus_property(std::string_view sentence) {
  json::Object schema;
  schema.set("type", "string");
  schema.set("enum", json::Array{"issues", "tree", "sql", "logs"});
  schema.set("default", "issues");
  schema.set("description", sentence);
  return schema;
}

json::Object properties(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Object out;
  // Elements of an initializer_list are const, so the schemas are copied into the object and
  // cannot be moved. The order of the members does not reach the client, since objects are written
  // in key order: query then limit comes out as limit, query.
  for (const auto& [name, schema] : members) out.set(name, schema);
  return out;
}

// The position of a definition is its position in the client's list, and the tests look tools up
// by index, so a new tool inserted in the middle shifts those that follow.
std::vector<ToolDef> catalogue() {
  std::vector<ToolDef> defs;
  defs.push_back(ToolDef{
      "find_traces", "Find traces",
      "Recent requests, tasks and commands the app ran, newest first: what each was, its time, SQL and issues. "
      "Start here to find the request you just made.",
      properties({{"query", query_property("Which traces; empty for all.")}, {"limit", integer_property(10, 50)}}),
      {}});
  // Only id is required. focus may be left out, and its description explains the four choices
  // because the enum alone gives just their names.
  defs.push_back(ToolDef{
      "get_trace", "Get a trace",
      "One trace, compact: its issues (N+1, duplicate and slow queries, errors…) with where in the code and how to "
      "fix them, the error with its stack, the call tree with repeats folded, warnings and related tasks.",
      properties({{"id", text_property("The trace's id.")},
                  {"focus", focus_property("issues: the branches with issues, errors and most of the time; tree: the "
                                           "whole call tree; sql: every statement, grouped; logs: every log record.")}}),
      {"id"}});
  // No argument is required: without `after` the wait counts from the moment of the call. The 30
  // and 120 seconds are the default and maximum that wait_for_trace itself applies.
  defs.push_back(ToolDef{
      "wait_for_trace", "Wait for a trace",
      "Waits for the next trace that matches, recorded after `after` (or after this call), and returns it as "
      "get_trace does. Make the request (curl, a test) while waiting, then check what it did.",
      properties({{"query", query_property("Which trace, e.g. `route:/api/orders`; empty for any.")},
                  {"after", text_property("A trace id: only traces recorded after it.")},
                  {"timeout_s", integer_property(30, 120)}}),
      {}});
  // The required names keep the order written here, before then after, while the properties are
  // written in key order, after then before.
  defs.push_back(ToolDef{
      "compare_traces", "Compare two traces",
      "What changed between two traces of the same thing, e.g. before and after a fix: time, SQL, statements, "
      "issues fixed and new.",
      properties({{"before", text_property("The earlier trace's id.")}, {"after", text_property("The later trace's id.")}}),
      {"before", "after"}});
  defs.push_back(ToolDef{
      "list_issues", "List issues",
      "The project's issues, grouped as one per place in the code: N+1, duplicate and slow queries, long "
      "transactions, work before commit, htmx errors and exceptions; most recent first.",
      properties({{"query", query_property("Which issues, e.g. `kind:n+1`; empty for all.")},
                  {"limit", integer_property(20, 100)}}),
      {}});
  defs.push_back(ToolDef{"get_issue", "Get an issue",
                         "One issue: where, how to fix it, how often, on which endpoints, and its latest traces.",
                         properties({{"fingerprint", text_property("The issue's fingerprint.")}}),
                         {"fingerprint"}});
  defs.push_back(ToolDef{
      "list_endpoints", "List endpoints",
      "HTTP endpoints by traffic: calls, p50 and p95 time, SQL per call, errors and issues.",
      properties({{"query", query_property("Which traces count; empty for all.")}, {"limit", integer_property(20, 100)}}),
      {}});
  defs.push_back(ToolDef{
      "list_calls", "List calls",
      "Calls to databases, Redis, caches, HTTP services and other systems across all traces, grouped by statement "
      "or operation, heaviest first: how often, how many per trace, total and slowest time, and where in the code.",
      properties({{"query", query_property("Which calls, e.g. `system:sql op:select` or `system:redis failed:true`; "
                                           "empty for all.")},
                  {"limit", integer_property(20, 100)}}),
      {}});
  // The limit's 50 and 200 repeat the numbers search_logs passes to integer_argument.
  defs.push_back(ToolDef{
      "search_logs", "Search logs", "Log records, newest first, with their level, logger and trace.",
      properties({{"query", query_property("Which records, e.g. `level>=warning logger:app.*`; empty for all.")},
                  {"limit", integer_property(50, 200)}}),
      {}});
  return defs;
}

}  // namespace

json::Value query_property(std::string_view sentence) {
  json::Object schema;
  schema.set("type", "string");
  // The help follows after a single space, so the sentence must bring its own full stop: "Which
  // traces; empty for all." becomes "Which traces; empty for all. Search: free text and filters,
  // ...". The views are made into strings because + does not join two string_views.
  schema.set("description", std::string(sentence) + " " + std::string(kSearchHelp));
  return schema;
}

// The minimum is fixed at 1, the same lower bound the tools pass to integer_argument. Nothing here
// checks that the fallback lies between 1 and the maximum. There is no description, so the
// argument's name has to speak for itself.
json::Value integer_property(std::uint64_t fallback, std::uint64_t maximum) {
  json::Object schema;
  schema.set("type", "integer");
  schema.set("minimum", std::uint64_t{1});
  schema.set("maximum", maximum);
  schema.set("default", fallback);
  return schema;
}

json::Value tool_json(ToolDef def) {
  // The array is set even when it is empty, so a tool without required arguments says
  // "required":[] and does not leave the key out.
  json::Array required;
  for (std::string& name : def.required) required.emplace_back(std::move(name));
  json::Object schema;
  schema.set("type", "object");
  schema.set("properties", std::move(def.properties));
  schema.set("required", std::move(required));
  schema.set("additionalProperties", false);
  json::Object annotations;
  // These hints are the same for all definitions and ToolDef has no field for them, so a tool that
  // wrote something or reached beyond the local store could not be described truthfully through
  // this function.
  annotations.set("readOnlyHint", true);
  annotations.set("openWorldHint", false);

  json::Object tool;
  tool.set("name", std::move(def.name));
  tool.set("title", std::move(def.title));
  // Collapsing costs nothing and keeps a definition written over several lines one line for the client.
  tool.set("description", one_line(def.description, std::numeric_limits<std::size_t>::max()));
  tool.set("inputSchema", std::move(schema));
  tool.set("annotations", std::move(annotations));
  return tool;
}

json::Array tools_json(std::vector<ToolDef> defs) {
  json::Array tools;
  tools.reserve(defs.size());
  // The vector is owned by this function, so its definitions can be moved from; tool_json leaves
  // them emptied.
  for (ToolDef& def : defs) tools.push_back(tool_json(std::move(def)));
  return tools;
}

json::Value tool_list() { return tools_json(catalogue()); }

}  // namespace qb::mcp
