/*
 * Turns the arguments into one action and an exit status. parse_args gives a variant; help,
 * version and mcp are handled and return first, which leaves the agent run. Serving and running
 * can each fail through a returned error or an exception, and both ways end as one message on
 * stderr and kExitFailure.
 */
#include "cli/async_main.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <variant>

#include "cli/command_line.hpp"
#include "cli/run_agent.hpp"
#include "mcp/server/stdio_server.hpp"
#include "mcp/server/tool_server.hpp"

namespace qb::cli {
namespace {

// The flush sends the text out at once, even when the stream is a pipe and so fully buffered.
void print_to(std::FILE* stream, const std::string& text) {
  std::fputs(text.c_str(), stream);
  std::fflush(stream);
}

int run_mcp(const Mcp& mcp, boost::asio::io_context& io) {
  auto server = std::make_shared<const mcp::ToolServer>(mcp::new_tool_server(mcp.dir, mcp.values));
  try {
    // Standard output carries the protocol here, so failures are told on stderr only.
    if (auto served = mcp::serve_mcp(std::move(server), STDIN_FILENO, STDOUT_FILENO, io.get_executor()); !served) {
      print_to(stderr, fmt::format("quillbrook-agent mcp: {}\n", served.error()));
      return kExitFailure;
    }
  } catch (const std::exception& e) {
    print_to(stderr, fmt::format("quillbrook-agent mcp: {}\n", e.what()));
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace

int async_main(std::span<const std::string_view> args, boost::asio::io_context& io) {
  auto command = parse_args(args);
  if (!command) {
    print_to(stderr, fmt::format("quillbrook-agent: {}\n{}\n", command.error(), kUsage));
    return kExitUsage;
  }
  if (std::holds_alternative<Help>(*command)) {
    print_to(stdout, fmt::format("{}\n", kUsage));
    return kExitOk;
  }
  if (std::holds_alternative<Version>(*command)) {
    print_to(stdout, std::string(kVersionLine));
    return kExitOk;
  }
  if (const auto* mcp = std::get_if<Mcp>(&*command)) return run_mcp(*mcp, io);

  try {
    // The get finds a Run: parse_args returns four kinds of command, and the other three have
    // returned above.
    if (auto ran = run_agent(std::get<Run>(*command).options, io); !ran) {
      print_to(stderr, fmt::format("quillbrook-agent: {}\n", ran.error()));
      return kExitFailure;
    }
  } catch (const std::exception& e) {
    print_to(stderr, fmt::format("quillbrook-agent: {}\n", e.what()));
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace qb::cli
