/*
 * Makes a certificate authority and a server certificate in memory with OpenSSL and returns them
 * as PEM text. The authority comes first, because the server certificate takes its issuer name and
 * key identifier from it and is signed with its key. Extensions are added before signing, since
 * the signature covers them. The helpers signal failure by null, false or an empty string, which
 * the public function turns into a message for the step.
 */
#include "sender/testkit/test_pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

namespace qb::sender::testkit {
namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

// The context tells OpenSSL which certificates values such as "hash" and "keyid" are computed
// from. X509_add_ext stores a copy, so the extension made here is still freed here; -1 appends it.
bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  return extension != nullptr && X509_add_ext(cert, extension.get(), -1) == 1;
}

// Returns the certificate unsigned, so the caller can still add extensions. Null means allocation
// failed.
Cert make_cert(EVP_PKEY* key, const std::string& common_name, long serial, X509* issuer) {
  Cert cert(X509_new());
  if (cert == nullptr) return cert;
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  // Without an issuer the certificate names itself, as a self-signed root must.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

std::string pem_of(X509* cert) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // The data still belongs to the BIO, so it is copied before the BIO is freed on return.
  return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of(EVP_PKEY* key) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase: the key is written unencrypted, so a server can load it without a
  // prompt.
  if (PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

std::expected<TestPki, std::string> make_test_pki(std::string_view dns_name) {
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return std::unexpected("can't make keys");

  Cert ca = make_cert(ca_key.get(), "quillbrook test CA", 1, nullptr);
  // X509_sign returns the signature's length, so zero or less is failure. It runs last in the
  // chain, once all the extensions are in place.
  if (!ca || !add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(ca.get(), ca_key.get(), EVP_sha256()) <= 0) {
    return std::unexpected("can't make the CA certificate");
  }

  // For "localhost" this gives "DNS:localhost", the name a client checks the host against.
  const std::string alt_name = "DNS:" + std::string(dns_name);
  Cert server = make_cert(server_key.get(), std::string(dns_name), 2, ca.get());
  // The certificate carries the server's public key but is signed with the authority's private
  // key, which is what links the two.
  if (!server || !add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      !add_extension(server.get(), ca.get(), NID_subject_alt_name, alt_name.c_str()) ||
      !add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid") ||
      X509_sign(server.get(), ca_key.get(), EVP_sha256()) <= 0) {
    return std::unexpected("can't make the server certificate");
  }

  TestPki pki{pem_of(ca.get()), pem_of(server.get()), pem_of(server_key.get())};
  if (pki.ca_pem.empty() || pki.server_cert_pem.empty() || pki.server_key_pem.empty()) {
    return std::unexpected("can't write PEM");
  }
  return pki;
}

}  // namespace qb::sender::testkit
