/*
 * Parses the arguments in one pass from left to right, collecting run options and a few flags.
 * Whether this is an mcp command is settled only after the loop, so the word mcp may stand before
 * or after its options, and combinations that don't fit are refused at the end. Help and version
 * return as soon as they are reached.
 */
#include "cli/command_line.hpp"

#include <fmt/format.h>

#include <charconv>

namespace qb::cli {

const std::string_view kUsage =
    "usage: quillbrook-agent [--dir DIR] [--listen unix|tcp:HOST:PORT] [--serve HOST:PORT] [--otlp HOST:PORT|off] "
    "[--idle-exit SECONDS] [--record DIR]\n"
    "       quillbrook-agent mcp [--dir DIR] [--values]\n"
    "  --dir        the project's store directory (default .quillbrook)\n"
    "  --listen     where SDKs connect: a unix socket (default; not on Windows) or TCP, e.g. tcp:127.0.0.1:0\n"
    "  --serve      also serve the console (UI and API), e.g. 127.0.0.1:8765 (port 0: any free one)\n"
    "  --otlp       take OpenTelemetry exporters' spans over OTLP/HTTP here (default 127.0.0.1:4318; off: don't)\n"
    "  --idle-exit  exit after this many seconds unused (an agent an SDK started)\n"
    "  --record     also save each trace as received, before analysis, to DIR/<id>.json (schema/examples)\n"
    "  --version    print the version\n"
    "\n"
    "  mcp          an MCP server on stdin and stdout, for AI coding agents: reads the store, compact\n"
    "  --values     with mcp: show SQL parameters and local variables (secrets masked); off by default";

namespace {

// What each option that takes a value says it needs when the value is missing.
std::optional<std::string_view> value_wanted(std::string_view option) {
  // This list also decides which options exist: parse_args calls an option unknown when it gets
  // nothing here. A new option with a value needs an entry here and a branch there, or it would be
  // handled as --idle-exit, the final else.
  if (option == "--dir" || option == "--record") return "a directory";
  if (option == "--serve") return "HOST:PORT";
  if (option == "--otlp") return "HOST:PORT or off";
  if (option == "--listen") return "unix or tcp:HOST:PORT";
  if (option == "--idle-exit") return "a number of seconds";
  return std::nullopt;
}

// A decimal integer with an optional sign, digits only, in the signed 64-bit range.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  std::string_view digits = text;
  // from_chars accepts a minus but no plus, so a leading plus is taken off first.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The end check refuses trailing text: "30s" parses as 30 but stops at the s. A number too large
  // for 64 bits comes back as an error code.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

std::expected<Command, std::string> parse_args(std::span<const std::string_view> args) {
  RunOptions run;
  bool mcp = false;
  bool values = false;
  bool run_only_option = false;  // an option that mcp refuses was given

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Order matters: "--help --bogus" shows the help, but "--bogus --help" fails on the unknown
    // option first.
    if (arg == "-h" || arg == "--help") return Help{};
    if (arg == "-V" || arg == "--version") return Version{};
    if (arg == "mcp") {
      mcp = true;
      continue;
    }
    if (arg == "--values") {
      values = true;
      continue;
    }
    const std::optional<std::string_view> wanted = value_wanted(arg);
    if (!wanted) return std::unexpected(fmt::format("unknown option {}", arg));
    if (i + 1 == args.size()) return std::unexpected(fmt::format("{} needs {}", arg, *wanted));
    // The next argument is taken whatever it looks like, so "--dir --help" names a directory
    // called --help. The increment keeps the loop from reading the value as an option.
    const std::string_view value = args[++i];

    // Both modes take --dir, so it skips the flag set below for options that mcp refuses.
    if (arg == "--dir") {
      run.dir = value;
      continue;
    }
    run_only_option = true;
    if (arg == "--record") {
      run.record = std::string(value);
    } else if (arg == "--serve") {
      run.serve = std::string(value);
    } else if (arg == "--otlp") {
      if (value == "off") {
        // A repeated option overrides the earlier one, so off also undoes an address given before
        // it.
        run.otlp.reset();
      } else {
        run.otlp = std::string(value);
      }
    } else if (arg == "--listen") {
      // Only the form is checked here; "tcp:" with anything after it passes, and the host and port
      // are not parsed.
      if (value != "unix" && !value.starts_with("tcp:")) {
        return std::unexpected(fmt::format("--listen takes unix or tcp:HOST:PORT, not {}", value));
      }
      run.listen = std::string(value);
    } else {  // --idle-exit
      const std::optional<std::int64_t> seconds = parse_i64(value);
      // Zero and negative numbers parse but are refused with the same message as text that is no
      // number.
      if (!seconds || *seconds <= 0) {
        return std::unexpected(fmt::format("--idle-exit takes a number of seconds, not {}", value));
      }
      run.idle_exit = *seconds;
    }
  }

  if (mcp) {
    // Checked after the loop so that "--serve x mcp" is refused just like "mcp --serve x".
    if (run_only_option) return std::unexpected(std::string("mcp takes only --dir and --values"));
    return Mcp{std::move(run.dir), values};
  }
  if (values) return std::unexpected(std::string("--values goes with mcp"));
  return Run{std::move(run)};
}

}  // namespace qb::cli
