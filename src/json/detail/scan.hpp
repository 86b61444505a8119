#pragma once
// Byte classes for the reader's inner loops. Only the JSON core includes this.
//
// Strings are scanned many bytes at a time: one 16-byte block (SSE2) or 64-bit word tells whether
// any of its bytes is a quote, a backslash, a control byte (< 0x20) or non-ASCII (>= 0x80), and
// which comes first. Text from SDKs is mostly plain ASCII without escapes, so most blocks are
// passed in one step; strings with escapes are decoded by copying whole blocks and looking after.
// Integer digits are likewise converted eight at a time.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qb::json::detail {

static_assert(std::endian::native == std::endian::little, "the word scan finds the first byte with ctz");

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

inline std::uint64_t load_word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// High bit set in each byte of `w` that a string scan must stop at. Bits above the first one may
// be false alarms (borrows propagate upward), the lowest set bit is always exact.
inline std::uint64_t string_stops(std::uint64_t w) {
  const std::uint64_t q = w ^ (kOnes * '"');
  const std::uint64_t b = w ^ (kOnes * '\\');
  const std::uint64_t quote = (q - kOnes) & ~q;
  const std::uint64_t backslash = (b - kOnes) & ~b;
  const std::uint64_t control = (w - kOnes * 0x20) & ~w;
  return (quote | backslash | control | w) & kHighs;
}

// Index (0..7) of the byte that the lowest set high bit stands for.
inline std::size_t first_byte(std::uint64_t stops) { return static_cast<std::size_t>(std::countr_zero(stops)) / 8; }

// Index of the first byte at or after `i` that a string scan must stop at (quote, backslash,
// control byte, non-ASCII), or `n` when there is none. Sixteen bytes a step with SSE2 (every
// x86-64 has it), then eight with the word trick, then one by one for the last few.
inline std::size_t next_string_stop(const char* s, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  while (i + 16 <= n) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                      _mm_cmpeq_epi8(_mm_max_epu8(x, control_max), control_max));
    const int mask = _mm_movemask_epi8(hits) | _mm_movemask_epi8(x);  // high bit: non-ASCII
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i + 8 <= n) {
    const std::uint64_t stops = string_stops(load_word(s + i));
    if (stops != 0) return i + first_byte(stops);
    i += 8;
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return i;
  }
  return n;
}

// Copies the 16 bytes at `src` to `dst` and returns the index of the first of them that a string
// scan must stop at, or 16 when none is.
inline std::size_t copy_block(const char* src, char* dst) {
#if defined(__SSE2__)
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), x);
  const __m128i hits =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
                   _mm_cmpeq_epi8(_mm_max_epu8(x, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F)));
  const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits) | _mm_movemask_epi8(x)) | 0x10000u;
  return static_cast<std::size_t>(std::countr_zero(mask));
#else
  std::memcpy(dst, src, 16);
  if (const std::uint64_t stops = string_stops(load_word(src))) return first_byte(stops);
  if (const std::uint64_t stops = string_stops(load_word(src + 8))) return 8 + first_byte(stops);
  return 16;
#endif
}

// The byte that a one-letter escape (\n, \" ...) stands for, by the letter; 0 for any other byte
// (\u escapes and invalid ones).
inline constexpr auto kSimpleEscapes = [] {
  std::array<char, 256> table{};
  table['"'] = '"';
  table['\\'] = '\\';
  table['/'] = '/';
  table['b'] = '\b';
  table['f'] = '\f';
  table['n'] = '\n';
  table['r'] = '\r';
  table['t'] = '\t';
  return table;
}();

// What decode_block may read past s[i] and write past dst[len]: its last escape can start at the
// block's last byte, and after every escape the next 16 input bytes are copied.
inline constexpr std::size_t kBlockReadReach = 34;
inline constexpr std::size_t kBlockWriteReach = 32;

// Decodes the 16-byte block at s[i] into dst[len...] as far as it holds only plain bytes and
// one-letter escapes (an escape that starts in the block may end one byte past it). Returns false
// with i and len advanced past the block when that is all of it; returns true with i at the first
// byte that needs the full treatment (quote, control byte, non-ASCII byte, \u or invalid escape)
// and len at its place in dst. Needs kBlockReadReach readable bytes at s + i and kBlockWriteReach
// writable at dst + len.
//
// Escaped SQL (\" every few bytes) made the decoder wait, escape after escape, for a block load
// and compare that depended on the previous escape's position. Here the block is compared once,
// and its escapes are walked as bits of that one mask: after each escape the next 16 input bytes
// are copied blindly to where they belong, so the chain from one escape to the next is a few bit
// operations, and the copies (whose tail the next copy overwrites) stay off it.
inline bool decode_block(const char* s, std::size_t& i, char* dst, std::size_t& len) {
#if defined(__SSE2__)
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + len), x);
  const __m128i control_max = _mm_set1_epi8(0x1F);
  const auto backslashes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
  const __m128i others = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')),
                                      _mm_cmpeq_epi8(_mm_max_epu8(x, control_max), control_max));
  unsigned stops = backslashes | static_cast<unsigned>(_mm_movemask_epi8(others) | _mm_movemask_epi8(x));
  const std::size_t block_end = i + 16;
  if (stops == 0) {
    i = block_end;
    len += 16;
    return false;
  }
  std::size_t in = i;  // input bytes up to `in` are decoded into dst up to `out`
  std::size_t out = len;
  for (;;) {
    const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(stops));
    out += at - in;
    in = at;
    const char simple = kSimpleEscapes[static_cast<unsigned char>(s[at + 1])];
    if (((backslashes >> (at - i)) & 1u) == 0 || simple == 0) {
      i = in;
      len = out;
      return true;
    }
    dst[out++] = simple;
    in = at + 2;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + out), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + in)));
    if (in >= block_end) {
      i = in;
      len = out;
      return false;
    }
    stops &= ~0u << (in - i);  // drops the escape's letter, itself a stop when it is " or backslash
    if (stops == 0) {
      len = out + (block_end - in);
      i = block_end;
      return false;
    }
  }
#else
  const std::size_t plain = copy_block(s + i, dst + len);
  i += plain;
  len += plain;
  return plain < 16;
#endif
}

inline constexpr bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline constexpr bool is_digit(unsigned char c) { return static_cast<unsigned>(c - '0') < 10u; }

// Whether the 8 bytes at `p` are all decimal digits; if so `value` gets the number they write.
// (The usual SWAR conversion: pairs, then quads, then the two halves, by multiplication.)
inline bool eight_digits(const char* p, std::uint64_t& value) {
  std::uint64_t w = load_word(p);
  const std::uint64_t high_nibbles = w & 0xF0F0F0F0F0F0F0F0ULL;
  const std::uint64_t carried = (w + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL;  // 0x3A..0x3F carry into 4
  if ((high_nibbles | carried >> 4) != 0x3333333333333333ULL) return false;
  w -= 0x3030303030303030ULL;
  w = w * 10 + (w >> 8);
  w = ((w & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32)) +
       ((w >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32))) >>
      32;
  value = w;
  return true;
}

// Value of a hexadecimal digit, or -1.
inline int hex_value(unsigned char c) {
  if (static_cast<unsigned>(c - '0') < 10u) return c - '0';
  const unsigned lower = c | 0x20u;
  if (lower - 'a' < 6u) return static_cast<int>(lower - 'a' + 10);
  return -1;
}

// Length of the well-formed UTF-8 sequence that starts at s[i] (a byte >= 0x80), or 0 with `bad`
// set to the index of the first byte that makes it ill-formed, or 0 with `bad` == n when the text
// ends inside the sequence. Overlong forms, UTF-16 surrogates and code points above U+10FFFF are
// ill-formed (the table of well-formed sequences in the Unicode standard, chapter 3).
inline std::size_t utf8_sequence(const char* s, std::size_t i, std::size_t n, std::size_t& bad) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c < 0xC2) {
    bad = i;
    return 0;
  } else if (c < 0xE0) {
    len = 2;
  } else if (c < 0xF0) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c < 0xF5) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    bad = i;
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= n) {
      bad = n;
      return 0;
    }
    const unsigned char b = at(i + k);
    const bool fits = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!fits) {
      bad = i + k;
      return 0;
    }
  }
  return len;
}

}  // namespace qb::json::detail
