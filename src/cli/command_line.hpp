#pragma once
// The program's command line: what to do (run the agent, serve MCP, print the usage or the
// version) and the agent's options. Parsing only reads the arguments; nothing is checked against
// the system here (addresses are bound, directories made, later).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/agent_version.hpp"

namespace qb::cli {

inline constexpr std::string_view kVersion = base::kAgentVersion;
// The version line, newline included.
inline constexpr std::string_view kVersionLine = "quillbrook-agent 0.1.1\n";
// Twelve lines without a newline after the last; whoever prints it adds one.
extern const std::string_view kUsage;

inline constexpr std::string_view kDefaultDir = ".quillbrook";
inline constexpr std::string_view kDefaultOtlp = "127.0.0.1:4318";

struct RunOptions {
  std::optional<std::int64_t> idle_exit;                       // seconds, > 0 when present
  std::string dir{kDefaultDir};                                // as given; relative to the current directory
  std::optional<std::string> listen;                           // "unix" or "tcp:" + HOST:PORT (the rest unchecked)
  std::optional<std::string> serve;                            // HOST:PORT of the console, unchecked
  std::optional<std::string> otlp{std::string(kDefaultOtlp)};  // absent after --otlp off
  std::optional<std::string> record;                           // directory for received traces

  friend bool operator==(const RunOptions&, const RunOptions&) = default;
};

struct Run {
  RunOptions options;
  friend bool operator==(const Run&, const Run&) = default;
};
struct Mcp {
  std::string dir{kDefaultDir};
  bool values = false;
  friend bool operator==(const Mcp&, const Mcp&) = default;
};
struct Help {
  friend bool operator==(const Help&, const Help&) = default;
};
struct Version {
  friend bool operator==(const Version&, const Version&) = default;
};

using Command = std::variant<Run, Mcp, Help, Version>;

// Reads the arguments after the program name, left to right. "-h"/"--help" and "-V"/"--version"
// end parsing where they stand; a later option replaces an earlier value; the first bad argument
// ends parsing with its one-line message (without the "quillbrook-agent: " prefix).
[[nodiscard]] std::expected<Command, std::string> parse_args(std::span<const std::string_view> args);

}  // namespace qb::cli
