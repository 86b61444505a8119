/*
 * Pins the text of the usage and version lines and checks parse_args through two tables, one of
 * argument lists that yield a Command and one of lists that yield an error message. Expected
 * commands start from default RunOptions and change only the fields a case is about, so
 * whole-value comparison also catches an option that disturbs another field. Error messages are
 * compared in full, so a change of wording in the parser has to be made here too.
 */
#include "cli/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb::cli {
namespace {

// Takes a vector so that cases can be written as braced lists. The result may outlive it, because
// a Command and an error message own their strings.
std::expected<Command, std::string> parse(std::vector<std::string_view> args) { return parse_args(args); }

RunOptions defaults() { return RunOptions{}; }

TEST(Usage, IsTwelveLinesOf977Bytes) {
  // Counts bytes, so an edit to the usage text changes this number even when the line count stays
  // the same.
  EXPECT_EQ(kUsage.size(), 977u);
  EXPECT_FALSE(kUsage.ends_with('\n'));
  std::vector<std::string_view> lines;
  std::string_view rest = kUsage;
  // Splits at each newline and also keeps the piece after the last one. A newline at the end of
  // the text would therefore show up as a thirteenth, empty line.
  for (;;) {
    const auto nl = rest.find('\n');
    // On the last line nl is npos, and substr then takes everything that is left.
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // Must stop the test on failure: the checks below index up to lines[11].
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[0],
            "usage: quillbrook-agent [--dir DIR] [--listen unix|tcp:HOST:PORT] [--serve HOST:PORT] "
            "[--otlp HOST:PORT|off] [--idle-exit SECONDS] [--record DIR]");
  EXPECT_EQ(lines[1], "       quillbrook-agent mcp [--dir DIR] [--values]");
  EXPECT_EQ(lines[6], "  --idle-exit  exit after this many seconds unused (an agent an SDK started)");
  EXPECT_EQ(lines[8], "  --version    print the version");
  EXPECT_EQ(lines[9], "");
  EXPECT_EQ(lines[11],
            "  --values     with mcp: show SQL parameters and local variables (secrets masked); off by default");
  EXPECT_EQ(kVersionLine, "quillbrook-agent 0.1.1\n");
}

TEST(ParseArgs, BuildsTheCommand) {
  // Each field gets a value unlike its default, so an option that is parsed but not stored makes
  // the comparison fail.
  RunOptions everything = defaults();
  everything.dir = "d";
  everything.listen = "tcp:127.0.0.1:0";
  everything.serve = "127.0.0.1:8765";
  everything.otlp = "0.0.0.0:1";
  everything.idle_exit = 5;
  everything.record = "rec";

  RunOptions otlp_off = defaults();
  // Off is the absence of an address, which differs from the default address that a plain run has.
  otlp_off.otlp.reset();
  RunOptions otlp_back = defaults();
  otlp_back.otlp = "127.0.0.1:9";
  RunOptions otlp_upper = defaults();
  // Only the lower-case word turns OTLP off; other spellings are kept as an address.
  otlp_upper.otlp = "OFF";
  RunOptions dir_values = defaults();
  dir_values.dir = "--values";
  RunOptions dir_twice = defaults();
  dir_twice.dir = "b";
  RunOptions dashed_record = defaults();
  dashed_record.record = "-x";
  RunOptions tcp_bare = defaults();
  tcp_bare.listen = "tcp:";
  RunOptions unix_listen = defaults();
  unix_listen.listen = "unix";
  RunOptions plus_idle = defaults();
  plus_idle.idle_exit = 5;
  RunOptions max_idle = defaults();
  // The largest std::int64_t, 2^63 - 1. The error table tries the next number up, which must be
  // refused rather than wrapped.
  max_idle.idle_exit = 9223372036854775807;

  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    Command want;
  };
  // Run is written cli::Run because inside a TEST body the plain name finds testing::Test's own
  // member function. The case with --values ahead of mcp shows that whether the two go together
  // can be judged only after the remaining arguments are read.
  const std::vector<Case> cases = {
      {"no arguments run the agent with defaults", {}, cli::Run{defaults()}},
      {"every run option",
       {"--dir", "d", "--listen", "tcp:127.0.0.1:0", "--serve", "127.0.0.1:8765", "--otlp", "0.0.0.0:1", "--idle-exit",
        "5", "--record", "rec"},
       cli::Run{everything}},
      {"otlp off", {"--otlp", "off"}, cli::Run{otlp_off}},
      {"otlp off then an address", {"--otlp", "off", "--otlp", "127.0.0.1:9"}, cli::Run{otlp_back}},
      {"OFF in capitals is an address", {"--otlp", "OFF"}, cli::Run{otlp_upper}},
      {"a value may look like an option", {"--dir", "--values"}, cli::Run{dir_values}},
      {"a value may begin with a dash", {"--record", "-x"}, cli::Run{dashed_record}},
      {"the later value wins", {"--dir", "a", "--dir", "b"}, cli::Run{dir_twice}},
      {"listen tcp: alone passes here", {"--listen", "tcp:"}, cli::Run{tcp_bare}},
      {"listen unix", {"--listen", "unix"}, cli::Run{unix_listen}},
      {"idle-exit with a plus sign", {"--idle-exit", "+5"}, cli::Run{plus_idle}},
      {"idle-exit at the top of the range", {"--idle-exit", "9223372036854775807"}, cli::Run{max_idle}},
      {"mcp alone", {"mcp"}, Mcp{".quillbrook", false}},
      {"mcp anywhere, twice, with dir and values", {"--values", "mcp", "--dir", "x", "mcp"}, Mcp{"x", true}},
      {"help ends parsing", {"mcp", "--help", "--bogus"}, Help{}},
      {"-h", {"-h"}, Help{}},
      {"version ends parsing", {"--version", "mcp", "--bogus"}, Version{}},
      {"-V", {"-V"}, Version{}},
      {"help wins over a missing value after it", {"-h", "--dir"}, Help{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse(c.args);
    // The message is streamed only when the assertion fails, which is the only time got holds an
    // error to read.
    ASSERT_TRUE(got.has_value()) << got.error();
    // Compares the kind of command first and then its fields, so a Help in place of a Version
    // fails although both are empty.
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseArgs, ReportsTheFirstBadArgument) {
  struct Case {
    std::vector<std::string_view> args;
    std::string want;
  };
  // A bad value is reported before a bad combination: mcp with --idle-exit 0 complains about the
  // 0, while mcp with --idle-exit 5 complains about mcp. The combination is refused in either
  // order, as --otlp off ahead of mcp shows. Rejected values are echoed unchanged, hence the two
  // spaces in the message for " 5".
  const std::vector<Case> cases = {
      {{"--x"}, "unknown option --x"},
      {{""}, "unknown option "},
      {{"run"}, "unknown option run"},
      {{"--dir=a"}, "unknown option --dir=a"},
      {{"--di", "a"}, "unknown option --di"},
      {{"-v"}, "unknown option -v"},
      {{"--bogus", "--help"}, "unknown option --bogus"},
      {{"--dir"}, "--dir needs a directory"},
      {{"--record"}, "--record needs a directory"},
      {{"--serve"}, "--serve needs HOST:PORT"},
      {{"--otlp"}, "--otlp needs HOST:PORT or off"},
      {{"--listen"}, "--listen needs unix or tcp:HOST:PORT"},
      {{"--idle-exit"}, "--idle-exit needs a number of seconds"},
      {{"--listen", "TCP:1.2.3.4:5"}, "--listen takes unix or tcp:HOST:PORT, not TCP:1.2.3.4:5"},
      {{"--listen", "unix:/tmp/s"}, "--listen takes unix or tcp:HOST:PORT, not unix:/tmp/s"},
      {{"--listen", ""}, "--listen takes unix or tcp:HOST:PORT, not "},
      {{"--idle-exit", "0"}, "--idle-exit takes a number of seconds, not 0"},
      {{"--idle-exit", "-1"}, "--idle-exit takes a number of seconds, not -1"},
      {{"--idle-exit", "1.5"}, "--idle-exit takes a number of seconds, not 1.5"},
      {{"--idle-exit", " 5"}, "--idle-exit takes a number of seconds, not  5"},
      {{"--idle-exit", "5 "}, "--idle-exit takes a number of seconds, not 5 "},
      {{"--idle-exit", "+"}, "--idle-exit takes a number of seconds, not +"},
      {{"--idle-exit", "++5"}, "--idle-exit takes a number of seconds, not ++5"},
      {{"--idle-exit", "+-5"}, "--idle-exit takes a number of seconds, not +-5"},
      {{"--idle-exit", "0x10"}, "--idle-exit takes a number of seconds, not 0x10"},
      {{"--idle-exit", "9223372036854775808"}, "--idle-exit takes a number of seconds, not 9223372036854775808"},
      {{"--values"}, "--values goes with mcp"},
      {{"mcp", "--serve", "127.0.0.1:1"}, "mcp takes only --dir and --values"},
      {{"--otlp", "off", "mcp"}, "mcp takes only --dir and --values"},
      {{"mcp", "--listen", "unix"}, "mcp takes only --dir and --values"},
      {{"mcp", "--idle-exit", "5"}, "mcp takes only --dir and --values"},
      {{"mcp", "--record", "r"}, "mcp takes only --dir and --values"},
      {{"mcp", "--idle-exit", "0"}, "--idle-exit takes a number of seconds, not 0"},
  };
  for (const Case& c : cases) {
    // These cases carry no name, so the printed arguments identify the one that failed.
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto got = parse(c.args);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.want);
  }
}

}  // namespace
}  // namespace qb::cli
