#pragma once
// The agent's whole life: start-up, the wait for a reason to stop, and the stop.

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "cli/command_line.hpp"
#include "cli/io_error.hpp"
#include "protocol/activity_tracker.hpp"

namespace qb::cli {

// Why the agent stops.
struct AcceptLoopEnded {
  std::string error;  // the accept error, or the failure of its task
};
struct SignalReceived {};
struct IdleTooLong {};
using ShutdownCause = std::variant<AcceptLoopEnded, SignalReceived, IdleTooLong>;

// Runs the agent until Ctrl-C, SIGTERM, idleness (with idle_exit) or a fatal accept error. Blocks
// the calling thread (the process's main thread), while `io` is run by other threads. Returns the
// message of the error that ended it: a start-up failure (files and directories created stay), or
// an accept error (the address files and socket stay, so that a look at the directory shows what
// was left). Whatever the way out, once the writer thread runs it is told to stop and waited for
// first, so that every batch the SDKs handed over is stored and the counts are printed.
[[nodiscard]] std::expected<void, std::string> run_agent(const RunOptions& options, boost::asio::io_context& io);

// The idle timer's period for idle_exit N: max(1, min(N / 4, 30)) seconds, so that the agent ends
// at most a quarter late (never more than 30 s) without waking more than once a second.
[[nodiscard]] std::int64_t idle_check_period(std::int64_t idle_exit);

}  // namespace qb::cli
