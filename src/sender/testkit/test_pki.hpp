#pragma once
// A throw-away certificate authority and one server certificate it signed, made in memory for a
// test run, so the TLS tests need no key material in the repository.

#include <expected>
#include <string>
#include <string_view>

namespace qb::sender::testkit {

struct TestPki {
  std::string ca_pem;           // what a client trusts (SSL_CERT_FILE)
  std::string server_cert_pem;  // names exactly `dns_name`, signed by the CA
  std::string server_key_pem;
};

// Builds both with P-256 keys, valid from an hour ago for a day; an error names the failed step.
[[nodiscard]] std::expected<TestPki, std::string> make_test_pki(std::string_view dns_name);

}  // namespace qb::sender::testkit
