/*
 * Checks parse_cloud_url from both sides: a table of URLs with the exact CloudUrl each must give,
 * and a list of URLs that must give an error.
 */
#include "sender/cloud_url.hpp"

#include <gtest/gtest.h>

namespace qb::sender {
namespace {

TEST(CloudUrl, TakesTheEndpointApart) {
  struct Case {
    const char* url;
    CloudUrl want;
  };
  // A row reads tls, host, port, target, host_header, host_is_address. The IPv6 rows drop the
  // brackets in host but keep them in host_header, and a port that was not written shows up in
  // port alone.
  const Case cases[] = {
      {"https://ingest.example.com", {true, "ingest.example.com", "443", "/v1/traces", "ingest.example.com", false}},
      {"http://127.0.0.1:4318", {false, "127.0.0.1", "4318", "/v1/traces", "127.0.0.1:4318", true}},
      {"https://h.example:8443/tenant/a", {true, "h.example", "8443", "/tenant/a/v1/traces", "h.example:8443", false}},
      {"http://[::1]:9000/x", {false, "::1", "9000", "/x/v1/traces", "[::1]:9000", true}},
      {"https://[2001:db8::1]", {true, "2001:db8::1", "443", "/v1/traces", "[2001:db8::1]", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto got = parse_cloud_url(c.url);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(CloudUrl, RefusesWhatItCannotReach) {
  // 0 and 65536 sit just outside the usable port range; the last two are a bracket never closed
  // and text after it that is no port.
  for (const char* url : {"", "ftp://h", "ingest.example.com", "https://", "https://:443", "https://h:0",
                          "https://h:65536", "https://h:x", "https://user@h", "http://[::1", "http://[::1]x"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(parse_cloud_url(url).has_value());
  }
}

}  // namespace
}  // namespace qb::sender
