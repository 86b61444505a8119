#include "base/sha1.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace qb::base {

Sha1Digest sha1(std::string_view bytes) {
  // Fetched once: OpenSSL's one-shot SHA1() looks the algorithm up again on every call, which
  // costs as much as hashing the short texts we hash (fingerprints, names).
  static EVP_MD* const kSha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  Sha1Digest digest{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, kSha1, nullptr);
  return digest;
}

void append_hex_lower(std::string& out, const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::size_t at = out.size();
  out.resize(at + size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out[at + 2 * i] = kDigits[data[i] >> 4];
    out[at + 2 * i + 1] = kDigits[data[i] & 0xF];
  }
}

std::string hex_lower(const std::uint8_t* data, std::size_t size) {
  std::string out;
  append_hex_lower(out, data, size);
  return out;
}

std::string sha1_hex(std::string_view input, std::size_t bytes) {
  const Sha1Digest digest = sha1(input);
  return hex_lower(digest.data(), std::min(bytes, digest.size()));
}

}  // namespace qb::base
