#include "analysis/detail/json_value_end.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace qb::analysis::detail {
namespace {

constexpr std::size_t kBlock = 64;

// One bit per byte of a block, bit i for byte i.
struct BlockMasks {
  std::uint64_t quote = 0;
  std::uint64_t backslash = 0;
  std::uint64_t open = 0;   // '{' or '['
  std::uint64_t close = 0;  // '}' or ']'
};

#if defined(__SSE2__)
std::uint64_t equal_bits(const __m128i (&chunks)[4], char c) {
  const __m128i wanted = _mm_set1_epi8(c);
  std::uint64_t bits = 0;
  for (int i = 0; i < 4; ++i) {
    const auto hits = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunks[i], wanted)));
    bits |= static_cast<std::uint64_t>(hits) << (16 * i);
  }
  return bits;
}
#endif

BlockMasks masks_of(const char* block) {
  BlockMasks m;
#if defined(__SSE2__)
  __m128i chunks[4];
  for (int i = 0; i < 4; ++i) chunks[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i));
  m.quote = equal_bits(chunks, '"');
  m.backslash = equal_bits(chunks, '\\');
  // '[' and '{' differ only in bit 0x20, as do ']' and '}', and no other byte gives either with that
  // bit set: one comparison per bracket pair instead of two.
  __m128i folded[4];
  for (int i = 0; i < 4; ++i) folded[i] = _mm_or_si128(chunks[i], _mm_set1_epi8(0x20));
  m.open = equal_bits(folded, '{');
  m.close = equal_bits(folded, '}');
#else
  for (std::size_t i = 0; i < kBlock; ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    const char c = block[i];
    if (c == '"') m.quote |= bit;
    if (c == '\\') m.backslash |= bit;
    if (c == '{' || c == '[') m.open |= bit;
    if (c == '}' || c == ']') m.close |= bit;
  }
#endif
  return m;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define QB_HAVE_AVX2_SCAN 1
[[gnu::target("avx2")]] std::uint64_t equal_bits_avx2(__m256i low, __m256i high, char c) {
  const __m256i wanted = _mm256_set1_epi8(c);
  const auto lo = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, wanted)));
  const auto hi = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, wanted)));
  return static_cast<std::uint64_t>(lo) | (static_cast<std::uint64_t>(hi) << 32);
}

// masks_of with 32-byte vectors: half the comparisons. Only called where the CPU has AVX2.
struct Avx2Masks {
  [[gnu::target("avx2")]] BlockMasks operator()(const char* block) const {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32));
    BlockMasks m;
    m.quote = equal_bits_avx2(low, high, '"');
    m.backslash = equal_bits_avx2(low, high, '\\');
    const __m256i fold = _mm256_set1_epi8(0x20);  // as in masks_of
    m.open = equal_bits_avx2(_mm256_or_si256(low, fold), _mm256_or_si256(high, fold), '{');
    m.close = equal_bits_avx2(_mm256_or_si256(low, fold), _mm256_or_si256(high, fold), '}');
    return m;
  }
};
#endif

struct NarrowMasks {
  BlockMasks operator()(const char* block) const { return masks_of(block); }
};

// The bytes escaped by a backslash: the second of each pair in a run of backslashes, and the byte
// after a run of odd length. `carry` says whether the block's first byte is escaped by the previous
// block, and is set for the next one. Adding the runs that start on odd bits to the backslash mask
// carries through each of them; where the carry lands tells a run's parity without a loop.
std::uint64_t escaped_bits(std::uint64_t backslash, std::uint64_t& carry) {
  constexpr std::uint64_t kEvenBits = 0x5555555555555555ULL;
  backslash &= ~carry;
  const std::uint64_t follows_escape = (backslash << 1) | carry;
  const std::uint64_t odd_starts = backslash & ~kEvenBits & ~follows_escape;
  std::uint64_t even_started = 0;
  carry = __builtin_add_overflow(odd_starts, backslash, &even_started) ? 1 : 0;
  return (kEvenBits ^ (even_started << 1)) & follows_escape;
}

// Bit i set when an odd number of bits at or below i are set: between an opening quote (included)
// and its closing one (excluded).
std::uint64_t prefix_xor(std::uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

}  // namespace

std::size_t container_end_by_bytes(std::string_view text, std::size_t pos) {
  std::size_t depth = 0;
  for (std::size_t i = pos; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      ++i;
      for (;;) {
        if (i >= text.size()) return std::string_view::npos;
        if (text[i] == '"') break;
        if (text[i] == '\\' && text.size() - i < 2) return std::string_view::npos;
        i += text[i] == '\\' ? 2 : 1;  // an escape's second byte is never the closing quote
      }
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
    ++i;
  }
  return std::string_view::npos;
}

namespace {

// The block loop, for either way of computing the masks; inlined into each caller, so that in the
// AVX2 one the masks are computed inline too.
template <class Masks>
[[gnu::always_inline]] inline std::size_t scan_blocks(std::string_view text, std::size_t pos, Masks masks_of_block) {
  std::uint64_t escape_carry = 0;
  std::uint64_t in_string_carry = 0;  // all ones when the previous block ended inside a string
  std::size_t depth = 0;
  char tail[kBlock];
  for (std::size_t start = pos; start < text.size(); start += kBlock) {
    const char* block = text.data() + start;
    if (text.size() - start < kBlock) {
      // The last bytes, padded with spaces, which are none of the bytes looked for.
      std::memset(tail, ' ', kBlock);
      std::memcpy(tail, block, text.size() - start);
      block = tail;
    }
    const BlockMasks m = masks_of_block(block);
    const std::uint64_t quotes = m.quote & ~escaped_bits(m.backslash, escape_carry);
    const std::uint64_t in_string = prefix_xor(quotes) ^ in_string_carry;
    in_string_carry = static_cast<std::uint64_t>(static_cast<std::int64_t>(in_string) >> 63);
    for (std::uint64_t brackets = (m.open | m.close) & ~in_string; brackets != 0; brackets &= brackets - 1) {
      const int bit = __builtin_ctzll(brackets);
      if ((m.open >> bit) & 1) {
        ++depth;
      } else if (--depth == 0) {
        return start + static_cast<std::size_t>(bit) + 1;
      }
    }
  }
  return std::string_view::npos;
}

#if defined(QB_HAVE_AVX2_SCAN)
[[gnu::target("avx2")]] std::size_t scan_blocks_avx2(std::string_view text, std::size_t pos) {
  return scan_blocks(text, pos, Avx2Masks{});
}
#endif

}  // namespace

std::size_t container_end_by_narrow_blocks(std::string_view text, std::size_t pos) {
  return scan_blocks(text, pos, NarrowMasks{});
}

std::size_t container_end_by_blocks(std::string_view text, std::size_t pos) {
#if defined(QB_HAVE_AVX2_SCAN)
  static const bool kAvx2 = __builtin_cpu_supports("avx2");
  if (kAvx2) return scan_blocks_avx2(text, pos);
#endif
  return container_end_by_narrow_blocks(text, pos);
}

}  // namespace qb::analysis::detail
