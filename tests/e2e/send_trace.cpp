// The test SDK client as a program, for end-to-end tests written in other languages (the real MCP
// client's test in e2e/): sends standard input as one frame to the agent serving the store
// directory given as the only argument, after the handshake, and waits for the agent to take it.
//
//   e2e_send_trace STORE_DIR < payload.json      exit 0 once sent; 1 with a message otherwise

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "e2e/sdk_client.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: e2e_send_trace STORE_DIR < payload.json\n");
    return 2;
  }
  const std::string payload{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  const auto fail = [](const std::string& what) {
    std::fprintf(stderr, "e2e_send_trace: %s\n", what.c_str());
    return 1;
  };
  auto address = qb::e2e::read_agent_address(argv[1]);
  if (!address) return fail(address.error());
  auto sdk = qb::e2e::SdkClient::connect(*address);
  if (!sdk) return fail(sdk.error());
  auto hello = sdk->handshake();
  if (!hello) return fail(hello.error());
  if (*hello != "{\"ok\":true}\n") return fail("refused: " + *hello);
  if (auto sent = sdk->send_frame(payload); !sent) return fail(sent.error());
  if (auto rest = sdk->finish(); !rest) return fail(rest.error());
  return 0;
}
