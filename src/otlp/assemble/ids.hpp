#pragma once
// The id forms of documents built from OTLP spans: the 26-character text of a 128-bit value (the
// form of every trace and span id in the agent), and the hexadecimal text of raw id bytes.

#include <cstdint>
#include <string>
#include <string_view>

namespace qb::otlp {

using Uint128 = unsigned __int128;

// 26 characters of "0123456789ABCDEFGHJKMNPQRSTVWXYZ", most significant bits first: the first
// carries the top 3 bits (so it is 0-7), each other 5 bits.
[[nodiscard]] std::string base32_id(Uint128 value);
void append_base32_id(std::string& out, Uint128 value);

// Two lowercase hexadecimal digits per byte; empty for no bytes.
[[nodiscard]] std::string hex_bytes(std::string_view bytes);
void append_hex_bytes(std::string& out, std::string_view bytes);

// The bytes read as one big-endian number: 8 bytes for a span id, 16 for a trace id (callers
// check the length first).
[[nodiscard]] std::uint64_t read_u64(std::string_view eight_bytes);
[[nodiscard]] Uint128 read_u128(std::string_view sixteen_bytes);

[[nodiscard]] constexpr Uint128 join_u64(std::uint64_t high, std::uint64_t low) {
  return (static_cast<Uint128>(high) << 64) | low;
}
[[nodiscard]] constexpr std::uint64_t high_u64(Uint128 v) { return static_cast<std::uint64_t>(v >> 64); }
[[nodiscard]] constexpr std::uint64_t low_u64(Uint128 v) { return static_cast<std::uint64_t>(v); }

}  // namespace qb::otlp
