/*
 * Checks the origin test, the header step and the host test, each with a table of inputs and
 * expected results walked by one loop. SCOPED_TRACE adds the input to a failure message, since the
 * EXPECT lines are shared by the rows.
 */
#include "console/local_origin.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qb::console {
namespace {

namespace bhttp = boost::beast::http;

TEST(LocalOrigin, OnlyLoopbackNamesOfHttpAndHttpsAreLocal) {
  struct Case {
    const char* origin;
    bool local;
  };
  // Near misses stand beside the accepted forms: "http:/" is one character short of the shortest
  // prefix, and "localhost.example.com" starts with the right name but does not end with it.
  const Case cases[] = {
      {"http://localhost:5173", true},
      {"http://127.0.0.1", true},
      {"http://[::1]:3000", true},
      {"http://app.localhost:8000", true},
      {"https://localhost", true},
      {"http://localhost:", true},  // an empty port counts as digits
      {"null", false},
      {"http://LOCALHOST", false},
      {"http://localhost:80a", false},
      {"http://localhost.example.com", false},
      {"http://192.168.1.10:8000", false},
      {"ftp://localhost", false},
      {"http://localhost/path", false},
      {"http:/", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(is_local_origin(c.origin), c.local);
  }
}

TEST(LocalOrigin, OnlyGetsWithALocalVisibleOriginGetTheHeaders) {
  struct Case {
    std::optional<std::string> origin;
    bool get;
    bool headers;
  };
  const Case cases[] = {
      {"http://localhost:5173", true, true},
      {"http://localhost:5173", false, false},
      {"http://evil.example", true, false},
      {std::string("http://localhost\x01", 17), true, false},
      {std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin.value_or("(none)"));
    bhttp::response<http::PayloadBody> res;
    // A Vary value set beforehand shows whether cors_layer touched the response: it must survive
    // in the rows that expect no headers.
    res.set(bhttp::field::vary, "Accept");
    cors_layer(c.origin, c.get, res);
    if (c.headers) {
      EXPECT_EQ(res[bhttp::field::access_control_allow_origin], *c.origin);
      EXPECT_EQ(res[bhttp::field::vary], "Origin");  // replaces what was there
    } else {
      EXPECT_EQ(res.count(bhttp::field::access_control_allow_origin), 0U);
      EXPECT_EQ(res[bhttp::field::vary], "Accept");
    }
  }
}

TEST(LoopbackHost, NamesAndAddressesOfThisMachineOnly) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},
      {"localhost:8765", true},
      {"LocalHost:8765", true},
      {"app.localhost", true},
      {"127.0.0.1:8765", true},
      {"127.1.2.3", true},
      {"[::1]:8765", true},
      {"[::1]", true},
      {"attacker.example:8765", false},
      {"localhost.attacker.example", false},
      {"192.168.1.10:8765", false},
      {"0.0.0.0:8765", false},
      {"[::1", false},
      {"[::1]x", false},
      {"localhost:87a", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(is_loopback_host(c.host), c.loopback);
  }
}

}  // namespace
}  // namespace qb::console
