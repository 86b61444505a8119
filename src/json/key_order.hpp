#pragma once
// The order of object keys (memcmp order of their bytes), made cheap for sorting small maps: for
// the JSON core, and for code that writes objects as text itself (the OTLP receiver's documents).
//
// Sorting compares each key with several others; a memcmp call per comparison cost more than the
// rest of the sort. So every key's first eight bytes are turned once into a number that orders the
// same way, and only keys whose first eight bytes agree are compared in full.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace qb::json::detail {

// The first eight bytes of a key (zero bytes past its end) as a number ordered like memcmp orders
// them. Equal heads decide nothing: the keys may still differ further on, or in length.
inline std::uint64_t key_head(std::string_view key) {
  if (key.size() >= 8) {  // one load (a copy of fewer bytes into a buffer stalls the load after it)
    std::uint64_t word;
    std::memcpy(&word, key.data(), 8);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    return word;
  }
  std::uint64_t head = 0;
  for (std::size_t k = 0; k < key.size(); ++k) head |= std::uint64_t{static_cast<unsigned char>(key[k])} << (56 - 8 * k);
  return head;
}

// <0, 0, >0 as key a sorts before, with, after key b; `head_a` and `head_b` are their key_heads.
inline int compare_keys(std::uint64_t head_a, std::string_view a, std::uint64_t head_b, std::string_view b) {
  if (head_a != head_b) return head_a < head_b ? -1 : 1;
  return a.compare(b);
}

}  // namespace qb::json::detail
