#include "otlp/assemble/ids.hpp"

#include "base/sha1.hpp"

namespace qb::otlp {

std::string base32_id(Uint128 value) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string out(26, '0');
  for (int i = 25; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kAlphabet[static_cast<unsigned>(value & 31)];
    value >>= 5;
  }
  return out;
}

std::string hex_bytes(std::string_view bytes) {
  return base::hex_lower(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::uint64_t read_u64(std::string_view bytes) {
  std::uint64_t v = 0;
  for (const char c : bytes.substr(0, 8)) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

Uint128 read_u128(std::string_view bytes) {
  return join_u64(read_u64(bytes.substr(0, 8)), read_u64(bytes.size() > 8 ? bytes.substr(8, 8) : std::string_view{}));
}

}  // namespace qb::otlp
