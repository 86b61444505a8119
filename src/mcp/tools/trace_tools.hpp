#pragma once
// The tools that answer with whole stored traces (get_trace, compare_traces, wait_for_trace) load
// and render them through these.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "mcp/compact/trace_view.hpp"
#include "mcp/server/tool_server.hpp"

namespace qb::mcp {

// The stored document of the trace `id`, parsed (any JSON value: the renderers read leniently), or
// the failure: no store, the store can't be read, "No trace ID: find_traces lists the recent ones.",
// or "trace ID can't be read: ..." for a stored text that is not JSON.
[[nodiscard]] std::expected<json::Value, std::string> load_trace(const ToolServer& server, std::string_view id);

// get_trace's answer for a loaded document: its trace view with the traces linked to it, and a link
// into the console when one is being served for this store directory. Fails only when the linked
// traces can't be read.
[[nodiscard]] std::expected<std::string, std::string> trace_answer(const ToolServer& server, const json::Value& doc,
                                                                   Focus focus);

// The trimmed text of `console.addr` in the store directory; none when the file can't be read or is
// blank (no agent serves a console there).
[[nodiscard]] std::optional<std::string> read_console_addr(const ToolServer& server);

}  // namespace qb::mcp
