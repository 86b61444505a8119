#pragma once
// What the program does with its arguments: print the usage or the version, serve MCP, or run the
// agent; and the exit status that says how it went.

#include <boost/asio/io_context.hpp>
#include <span>
#include <string_view>

namespace qb::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Runs on the process's main thread while other threads run `io`; returns the exit status: 0 for
// success, help and version, 1 when the agent or the MCP server failed, 2 for a command-line error.
// Every error is printed here, once.
[[nodiscard]] int async_main(std::span<const std::string_view> args, boost::asio::io_context& io);

}  // namespace qb::cli
