#pragma once
// The MCP server's state, built once before the handshake and only read afterwards: the request
// handler and every running tool call share it (std::shared_ptr<const ToolServer>), each call job
// holding its own reference until it returns.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "store/read/store_reader.hpp"

namespace qb::mcp {

// The clocks a tool call reads: the wall clock for ages and for "recorded after this call", the
// monotonic clock and a sleep for wait_for_trace's polls. Tests replace them to run a two-minute
// wait in no time.
struct ToolClock {
  std::function<std::int64_t()> now_micros;  // µs since the Unix epoch
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  std::function<void(std::chrono::nanoseconds)> sleep;
};

// The real clocks of the process.
[[nodiscard]] ToolClock system_clock();

struct ToolServer {
  std::chrono::nanoseconds poll{std::chrono::milliseconds(200)};  // between two polls of wait_for_trace
  store::StoreReader reader;      // every store read of a tool opens its own connection from it
  std::filesystem::path db_path;  // the store file
  std::filesystem::path dir;      // the store directory as given on the command line, for messages
  bool show_values = false;       // --values: answers show SQL parameters and local variables
  ToolClock clock = system_clock();
};

// The server for the store directory `dir` (the store file inside it need not exist: the tools say
// so when called). Touches nothing on disk and cannot fail.
[[nodiscard]] ToolServer new_tool_server(std::filesystem::path dir, bool show_values);

}  // namespace qb::mcp
