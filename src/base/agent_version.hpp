#pragma once
// The agent's version, one text for every place that carries it: the version line, the cloud
// upload's User-Agent, console snapshots and the MCP server's information.

#include <string_view>

namespace qb::base {

inline constexpr std::string_view kAgentVersion = "0.1.1";

}  // namespace qb::base
