#include "base/sha1.hpp"

#include <openssl/sha.h>

#include <algorithm>

namespace qb::base {

Sha1Digest sha1(std::string_view bytes) {
  Sha1Digest digest;
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

std::string hex_lower(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xF];
  }
  return out;
}

std::string sha1_hex(std::string_view input, std::size_t bytes) {
  const Sha1Digest digest = sha1(input);
  return hex_lower(digest.data(), std::min(bytes, digest.size()));
}

}  // namespace qb::base
