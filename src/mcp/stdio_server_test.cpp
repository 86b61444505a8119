/*
 * Runs serve_lines over string streams and checks its result and its exact output. run feeds a
 * whole conversation at once, which works because the loop answers in order and stops at the end
 * of the text. initialize and initialized_answer build the opening request and its expected reply,
 * so that a test spells out only what follows them.
 */
#include "mcp/stdio_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace qb::mcp {
namespace {

// Both outcomes of one run: what the caller is told and what the client would have read.
struct Session {
  std::expected<void, std::string> result;
  std::string output;
};

// The input ends with the string, so serve_lines returns by itself and no thread or time-out is
// needed.
Session run(const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out;
  auto result = serve_lines(new_tool_server(".quillbrook", false), in, out);
  return {std::move(result), out.str()};
}

// `id` is pasted in as raw JSON, so a string id must bring its own quotes, as in "\"a\"". The
// newline ends the message.
std::string initialize(std::string_view version, std::string_view id = "1") {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"initialize","params":{{"protocolVersion":"{}",)"
                     R"("capabilities":{{}},"clientInfo":{{"name":"t","version":"1"}}}}}})",
                     id, version) +
         "\n";
}

std::string initialized_answer(std::string_view version, std::string_view id = "1") {
  return fmt::format(R"({{"id":{},"jsonrpc":"2.0","result":{{"capabilities":{{"tools":{{}}}},"protocolVersion":"{}",)"
                     R"("serverInfo":{{"name":"quillbrook-agent","version":"0.1.1"}}}}}})",
                     id, version) +
         "\n";
}

TEST(StdioServer, NegotiatesTheProtocolVersion) {
  struct Case {
    std::string asked;
    std::string answered;
  };
  // The first three are known and come back unchanged; the last matches none and gets the first of
  // the known versions.
  const Case cases[] = {
      {"2025-06-18", "2025-06-18"},
      {"2025-03-26", "2025-03-26"},
      {"2024-11-05", "2024-11-05"},
      {"2099-01-01", "2025-06-18"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    const Session s = run(initialize(c.asked));
    EXPECT_TRUE(s.result.has_value());
    EXPECT_EQ(s.output, initialized_answer(c.answered));
  }
  // A string id must come back as a string, not as a number or bare text.
  const Session string_id = run(initialize("2025-06-18", "\"a\""));
  EXPECT_EQ(string_id.output, initialized_answer("2025-06-18", "\"a\""));
}

// Three of the lines after the handshake must leave no trace in the output: the notification, the
// empty line and the client's response with id 5. The others are answered in the order they were
// sent.
TEST(StdioServer, AnswersRequestsAndIgnoresNotifications) {
  const Session s = run(initialize("2025-06-18") + R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                                                   "\n"
                                                   "\n"
                                                   R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
                                                   "\n"
                                                   R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{}})"
                                                   "\n"
                                                   R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})"
                                                   "\n"
                                                   "not json\n"
                                                   R"({"jsonrpc":"2.0","id":5,"result":{}})"
                                                   "\n");
  ASSERT_TRUE(s.result.has_value());
  const std::string want = initialized_answer("2025-06-18") +
                           R"({"id":2,"jsonrpc":"2.0","result":{}})"
                           "\n"
                           R"({"id":3,"jsonrpc":"2.0","result":{"tools":[]}})"
                           "\n"
                           R"({"error":{"code":-32601,"message":"method not found"},"id":4,"jsonrpc":"2.0"})"
                           "\n";
  ASSERT_TRUE(s.output.starts_with(want)) << s.output;
  // What is left should be the refusal of "not json". Its middle holds the parser's own words, so
  // only the two ends are compared. An answer to the response after it would show up as a
  // different ending.
  const std::string rest = s.output.substr(want.size());
  EXPECT_TRUE(rest.starts_with(R"({"error":{"code":-32700,"message":")")) << rest;
  EXPECT_TRUE(rest.ends_with("\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n")) << rest;
}

// Each input breaks the handshake in another way: no message, a wrong method, a missing id, and a
// line that does not parse.
TEST(StdioServer, FailsWithoutAnInitializeRequestFirst) {
  struct Case {
    const char* name;
    std::string input;
    std::string error;
  };
  const Case cases[] = {
      {"end before anything", "", "the client closed the connection before initializing"},
      {"another request first",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
       "\n",
       "expected an initialize request, got tools/list"},
      {"initialize as a notification",
       R"({"jsonrpc":"2.0","method":"initialize"})"
       "\n",
       "expected an initialize request, got initialize"},
      {"not JSON", "{\n", "expected an initialize request: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Session s = run(c.input);
    ASSERT_FALSE(s.result.has_value());
    // The last case gives only the fixed beginning, as the parser's message follows it.
    EXPECT_TRUE(s.result.error().starts_with(c.error)) << s.result.error();
    // No refusal is written to the client when the handshake fails; the reason goes to the caller
    // alone.
    EXPECT_EQ(s.output, "");
  }
}

}  // namespace
}  // namespace qb::mcp
