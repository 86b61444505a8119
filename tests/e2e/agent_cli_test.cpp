// The real binary, from its command line to a running agent and its stop.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/process.hpp"
#include "e2e/running_agent.hpp"
#include "e2e/sdk_client.hpp"

namespace qb::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the binary with these arguments alone, leaving the other process options at their defaults,
// and returns once it has ended, with its exit status and both output streams.
Finished run(std::vector<std::string> args) { return run_to_end(kAgent, ProcessOptions{std::move(args)}); }

TEST(CommandLine, PrintsUsageAndVersion) {
  const Finished help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  // The length pins the whole text without copying it here, and the two checks below pin its ends.
  // An edit of the usage text that changes its length must change this number too.
  EXPECT_EQ(help.out.size(), 978u);  // the usage text and a newline
  EXPECT_TRUE(help.out.starts_with("usage: quillbrook-agent [--dir DIR] [--listen unix|tcp:HOST:PORT]"));
  EXPECT_TRUE(help.out.ends_with("local variables (secrets masked); off by default\n"));

  // Arguments are read from left to right and the first one that settles the outcome wins: -h ends
  // the reading before --bogus is met, even after mcp. The error cases of the next test hold the
  // reverse, where --bogus stands before --help and is what gets reported.
  const Finished short_help = run({"mcp", "-h", "--bogus"});
  EXPECT_EQ(short_help.status, 0);
  EXPECT_EQ(short_help.out, help.out);

  for (const char* flag : {"--version", "-V"}) {
    const Finished version = run({flag, "mcp", "--bogus"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "quillbrook-agent 0.1.1\n");
    EXPECT_EQ(version.err, "");
  }
}

TEST(CommandLine, ReportsErrorsWithTheUsageAndStatus2) {
  // Taken from the binary itself, so that the comparison below covers all of stderr, the message
  // followed by the same usage, and only the message differs from case to case.
  const std::string usage = run({"--help"}).out;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Besides unknown options, these cover an option whose value is absent, a value out of range
  // (zero seconds), and options used in the wrong mode: --values without mcp, and an agent option
  // with it.
  const std::vector<Case> cases = {
      {{"--x"}, "unknown option --x"},          {{"--bogus", "--help"}, "unknown option --bogus"},
      {{"--dir"}, "--dir needs a directory"},   {{"--idle-exit", "0"}, "--idle-exit takes a number of seconds, not 0"},
      {{"--values"}, "--values goes with mcp"}, {{"mcp", "--otlp", "off"}, "mcp takes only --dir and --values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Finished got = run(c.args);
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "quillbrook-agent: " + c.message + "\n" + usage);
  }
}

TEST(Agent, ServesSdksUntilSigtermAndCleansUp) {
  const TempDir tmp;
  RunningAgent agent(tmp);
  const std::string address = agent.address();
  ASSERT_TRUE(address.starts_with("unix:" + tmp.path().string() + "/quillbrook-")) << address;
  // Drops the five characters of "unix:", which the assertion above has made sure of, and leaves
  // the path of the socket.
  const fs::path socket = address.substr(5);
  EXPECT_TRUE(fs::is_socket(socket));

  auto sdk = SdkClient::connect(address);
  ASSERT_TRUE(sdk.has_value()) << sdk.error();
  EXPECT_EQ(sdk->handshake(), "{\"ok\":true}\n");
  // An empty batch is a valid frame that carries no trace, which is why the agent still reports 0
  // traces written when it stops.
  ASSERT_TRUE(sdk->send_frame("[]").has_value());

  // A wrong protocol number is refused in the reply to the handshake, not at connecting, so
  // connect succeeds here and the error arrives as an ordinary reply line. The first client stays
  // connected meanwhile.
  auto refused = SdkClient::connect(address);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->handshake(R"({"protocol":2})"), "{\"error\":\"protocol 1 expected, got 2\",\"ok\":false}\n");
  EXPECT_EQ(refused->finish(), "");

  // The first client's connection is still open at this point, so the stop must not wait for
  // clients to leave.
  agent.process().signal(SIGTERM);
  EXPECT_EQ(agent.process().wait_for(20s), 0);
  // The output is compared whole and in order: a change of the version, of the store's file name
  // or of any of these lines has to be made here as well.
  EXPECT_EQ(lines_of(agent.process().out()),
            (std::vector<std::string>{"quillbrook-agent 0.1.1",
                                      "  store    " + (agent.store() / "traces.v19.sqlite3").string(),
                                      "  traces   " + address, "Ctrl-C stops it",
                                      "quillbrook-agent: 0 traces written"}));
  EXPECT_EQ(agent.process().err(), "");
  EXPECT_FALSE(fs::exists(agent.store() / "agent.addr"));
  EXPECT_FALSE(fs::exists(socket));
}

TEST(Agent, RefusesASecondAgentForTheSameDirectory) {
  const TempDir tmp;
  // Port 0 lets the system pick a free port. The address the agent announces must carry the port
  // it really got, or no client could connect to it.
  RunningAgent first(tmp, {"--listen", "tcp:127.0.0.1:0"});
  const std::string address = first.address();
  ASSERT_TRUE(address.starts_with("tcp:127.0.0.1:")) << address;
  EXPECT_NE(address, "tcp:127.0.0.1:0");

  // The second agent uses the default listener, a Unix socket, so it cannot clash with the first
  // one's TCP port: the shared store directory alone makes it refuse.
  RunningAgent second(tmp);
  EXPECT_EQ(second.process().wait_for(20s), 1);
  EXPECT_EQ(second.process().err(), "quillbrook-agent: an agent already runs for " + first.store().string() + "\n");
  EXPECT_EQ(second.process().out(), "");

  auto sdk = SdkClient::connect(address);  // the first goes on
  ASSERT_TRUE(sdk.has_value()) << sdk.error();
  EXPECT_EQ(sdk->handshake(), "{\"ok\":true}\n");
  first.process().signal(SIGINT);
  EXPECT_EQ(first.process().wait_for(20s), 0);
  EXPECT_EQ(first.process().err(), "") << "the second agent's probe is a quiet connection";
  EXPECT_FALSE(fs::exists(first.store() / "agent.addr"));
}

TEST(Agent, StartsOverAStaleAddressAndSocket) {
  const TempDir tmp;
  fs::create_directories(tmp.path() / "store");
  {
    RunningAgent earlier(tmp);
    const std::string address = earlier.address();
    earlier.process().signal(SIGKILL);  // no orderly stop: the files stay
    // A process ended by a signal is reported as 128 plus the signal's number, as shells do: 128 +
    // 9 = 137 for SIGKILL.
    EXPECT_EQ(earlier.process().wait_for(20s), 128 + SIGKILL);
    // The premise of the test: without a leftover socket, the start below would prove nothing
    // about taking over its place.
    ASSERT_TRUE(fs::exists(address.substr(5)));
  }
  RunningAgent agent(tmp);
  const std::string address = agent.address();
  EXPECT_TRUE(fs::is_socket(address.substr(5)));
  auto sdk = SdkClient::connect(address);
  ASSERT_TRUE(sdk.has_value()) << sdk.error();
  EXPECT_EQ(sdk->handshake(), "{\"ok\":true}\n");
  agent.process().signal(SIGTERM);
  EXPECT_EQ(agent.process().wait_for(20s), 0);
}

TEST(Agent, StartsOverAnAddressFileThatNamesNoAgent) {
  const TempDir tmp;
  fs::create_directories(tmp.path() / "store");
  // The stream is a temporary, closed at the end of this statement, so the contents are on disk
  // before the agent starts. The directory has to exist first, since opening a file does not
  // create it.
  std::ofstream(tmp.path() / "store" / "agent.addr") << "\xC2\xA0 not an address \n";
  RunningAgent agent(tmp);
  EXPECT_TRUE(agent.address().starts_with("unix:"));
  agent.process().signal(SIGTERM);
  EXPECT_EQ(agent.process().wait_for(20s), 0);
}

TEST(Agent, ExitsByItselfWhenIdle) {
  const TempDir tmp;
  RunningAgent agent(tmp, {"--idle-exit", "1"});
  const std::string address = agent.address();
  EXPECT_EQ(agent.process().wait_for(20s), 0);
  const std::vector<std::string> lines = lines_of(agent.process().out());
  // Asserted, not just expected, because the lines below are read by index up to 5. An idle exit
  // prints one line more than a stop by signal, the one that gives the reason.
  ASSERT_EQ(lines.size(), 6u) << agent.process().out();
  EXPECT_EQ(lines[3], "Ctrl-C stops it; it exits after 1 s unused");
  EXPECT_EQ(lines[4], "quillbrook-agent: idle, exiting");
  EXPECT_EQ(lines[5], "quillbrook-agent: 0 traces written");
  EXPECT_FALSE(fs::exists(agent.store() / "agent.addr"));
  EXPECT_FALSE(fs::exists(address.substr(5)));
}

TEST(Agent, StaysWhileAnSdkConnectionIsOpen) {
  const TempDir tmp;
  RunningAgent agent(tmp, {"--idle-exit", "1"});
  auto sdk = SdkClient::connect(agent.address());
  ASSERT_TRUE(sdk.has_value()) << sdk.error();
  EXPECT_EQ(sdk->handshake(), "{\"ok\":true}\n");
  // 2.5 s is well past the idle limit of 1 s, so an agent that ignored open connections would have
  // exited by now. No value from wait_for means the process is still running. Once the client
  // finishes, the same limit lets the agent go with status 0.
  EXPECT_FALSE(agent.process().wait_for(2500ms).has_value()) << "an open connection keeps the agent";
  EXPECT_EQ(sdk->finish(), "");
  EXPECT_EQ(agent.process().wait_for(20s), 0);
}

TEST(Agent, FailsToStartOnBadSettings) {
  const TempDir tmp;
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string err;
  };
  // Each message is compared as a prefix, because the last one ends in the system resolver's own
  // words, which vary between platforms. The name under .invalid is reserved never to resolve.
  // With "tcp:" the address is empty, hence nothing between "on" and the colon.
  const std::vector<Case> cases = {
      {{},
       {{"QUILLBROOK_KEY", "k"}, {"QUILLBROOK_CLOUD_URL", "ftp://x"}},
       "quillbrook-agent: QUILLBROOK_CLOUD_URL takes an http(s) URL, not ftp://x\n"},
      {{"--listen", "tcp:"}, {}, "quillbrook-agent: cannot listen on : invalid socket address\n"},
      {{"--listen", "tcp:nowhere.invalid:1"}, {},
       "quillbrook-agent: cannot listen on nowhere.invalid:1: failed to look up address information: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    RunningAgent agent(tmp, c.args, c.env);
    EXPECT_EQ(agent.process().wait_for(20s), 1);
    EXPECT_TRUE(agent.process().err().starts_with(c.err)) << agent.process().err();
    EXPECT_FALSE(fs::exists(tmp.path() / "store" / "agent.addr"));
  }
}

TEST(Mcp, AnswersInitializeAndEndsWithItsInput) {
  const TempDir tmp;
  const std::string initialize =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},)"
      R"("clientInfo":{"name":"t","version":"1"}}})"
      "\n";
  // The input holds both messages and then ends, which is what makes the server exit with status
  // 0. The notification has no id and so gets no answer: the output must end with the reply to
  // initialize.
  const Finished served =
      run_to_end(kAgent, ProcessOptions{{"mcp", "--dir", (tmp.path() / "none").string()},
                                        tmp.path(),
                                        {},
                                        initialize + R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                                                     "\n"});
  EXPECT_EQ(served.status, 0);
  // Only the two ends of the reply are checked, so the middle of the instructions can be reworded
  // freely, but not their opening or their last word.
  EXPECT_TRUE(served.out.starts_with(
      R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"instructions":"Quillbrook records )"))
      << served.out;
  EXPECT_TRUE(served.out.ends_with(R"(--values.","protocolVersion":"2024-11-05",)"
                                   R"("serverInfo":{"name":"quillbrook","title":"Quillbrook","version":"0.1.1"}}})"
                                   "\n"))
      << served.out;
  EXPECT_EQ(served.err, "");
  EXPECT_FALSE(fs::exists(tmp.path() / "none")) << "the MCP mode creates no directory";

  // The session must open with initialize. Any other first request, even a well-formed ping, ends
  // the process with status 1 and a message naming the method it got.
  const Finished refused = run_to_end(
      kAgent, ProcessOptions{{"mcp"}, tmp.path(), {}, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "quillbrook-agent mcp: expected an initialize request, got ping\n");
}

}  // namespace
}  // namespace qb::e2e
