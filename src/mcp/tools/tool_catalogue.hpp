#pragma once
// The nine tools as the client sees them in tools/list: name, title, description, input schema and
// annotations. Every tool only reads the local store, and the annotations say so. The schemas
// describe the arguments; dispatch reads them itself with the same defaults and bounds and never
// refuses a call for breaking them (an extra key, a limit above the maximum).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace qb::mcp {

// Appended to every query argument's description: how to write a search.
inline constexpr std::string_view kSearchHelp =
    "Search: free text and filters, e.g. `route:/api/* status>=500`, `has:n+1 duration>200ms`, "
    "`kind:task state:FAILURE since:1h`. An unknown filter's error lists the known ones.";

struct ToolDef {
  std::string name;          // lower snake case; what tools/call names
  std::string title;         // for people
  std::string description;   // one or two sentences
  json::Object properties;   // argument name -> its schema
  std::vector<std::string> required;
};

// {"type": "string", "description": sentence + " " + kSearchHelp}.
[[nodiscard]] json::Value query_property(std::string_view sentence);
// {"type": "integer", "minimum": 1, "maximum": maximum, "default": fallback}.
[[nodiscard]] json::Value integer_property(std::uint64_t fallback, std::uint64_t maximum);

// The tool object of tools/list: the description with its white space collapsed, the input schema
// closed to other properties, read-only and closed-world annotations.
[[nodiscard]] json::Value tool_json(ToolDef def);
[[nodiscard]] json::Array tools_json(std::vector<ToolDef> defs);

// The nine tools in catalogue order, find_traces first and search_logs last, built afresh.
[[nodiscard]] json::Value tool_list();

}  // namespace qb::mcp
