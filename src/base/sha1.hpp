#pragma once
// SHA-1 digests, for names that must stay the same across runs and machines (issue fingerprints,
// the SDK socket's file name, short hashes in the store). Not used for security.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qb::base {

using Sha1Digest = std::array<std::uint8_t, 20>;

[[nodiscard]] Sha1Digest sha1(std::string_view bytes);

// The first `bytes` bytes of the digest as lowercase hexadecimal digits (two per byte).
[[nodiscard]] std::string sha1_hex(std::string_view input, std::size_t bytes = 20);

// Lowercase hexadecimal digits of any bytes, two per byte.
[[nodiscard]] std::string hex_lower(const std::uint8_t* data, std::size_t size);
void append_hex_lower(std::string& out, const std::uint8_t* data, std::size_t size);

}  // namespace qb::base
