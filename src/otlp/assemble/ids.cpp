#include "otlp/assemble/ids.hpp"

#include "base/sha1.hpp"

namespace qb::otlp {

void append_base32_id(std::string& out, Uint128 value) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  // From the low end, five bits at a time, on the two 64-bit halves (a 128-bit shift per character
  // costs several instructions): twelve characters from the low half, one across the halves, then
  // thirteen from the high half (its top 3 bits make the first character).
  std::uint64_t low = low_u64(value);
  std::uint64_t high = high_u64(value);
  char text[26];
  for (int i = 25; i >= 14; --i) {
    text[i] = kAlphabet[low & 31];
    low >>= 5;
  }
  text[13] = kAlphabet[(low | (high << 4)) & 31];  // the low half's last 4 bits and the high's first
  high >>= 1;
  for (int i = 12; i >= 0; --i) {
    text[i] = kAlphabet[high & 31];
    high >>= 5;
  }
  out.append(text, sizeof text);
}

std::string base32_id(Uint128 value) {
  std::string out;
  append_base32_id(out, value);
  return out;
}

void append_hex_bytes(std::string& out, std::string_view bytes) {
  base::append_hex_lower(out, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::string hex_bytes(std::string_view bytes) {
  std::string out;
  append_hex_bytes(out, bytes);
  return out;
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
