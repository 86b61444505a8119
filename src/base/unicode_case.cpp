/*
 * Converts UTF-8 text to upper or lower case character by character, copying ill-formed bytes
 * through unchanged. Pure ASCII text takes a shortcut that needs no decoding. For other text,
 * to_upper tries the table of multi-character forms before utf8proc's simple mapping, while
 * to_lower handles two capitals itself: the dotted I, which becomes two characters, and sigma,
 * whose form depends on its neighbours. The result may differ in byte length from the input.
 */
#include "base/unicode_case.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

// utf8proc holds the simple (one character to one character) mappings; the few characters whose
// full upper-case form is several characters (SpecialCasing, unconditional entries) are listed
// here, generated from the Unicode data, sorted by code point for a binary search.

namespace qb::base {
namespace {

// `to` is null-terminated UTF-8, so it can be appended without a stored length.
struct Special {
  char32_t from;
  const char8_t* to;
};

// Rows must stay in ascending order of `from` with no duplicates, or the binary search in to_upper
// misses some of them.
constexpr Special kSpecialUpper[] = {
    {0x00DF, u8"SS"},
    {0x0149, u8"\u02BCN"},
    {0x01F0, u8"J\u030C"},
    {0x0390, u8"\u0399\u0308\u0301"},
    {0x03B0, u8"\u03A5\u0308\u0301"},
    {0x0587, u8"\u0535\u0552"},
    {0x1E96, u8"H\u0331"},
    {0x1E97, u8"T\u0308"},
    {0x1E98, u8"W\u030A"},
    {0x1E99, u8"Y\u030A"},
    {0x1E9A, u8"A\u02BE"},
    {0x1F50, u8"\u03A5\u0313"},
    {0x1F52, u8"\u03A5\u0313\u0300"},
    {0x1F54, u8"\u03A5\u0313\u0301"},
    {0x1F56, u8"\u03A5\u0313\u0342"},
    {0x1F80, u8"\u1F08\u0399"},
    {0x1F81, u8"\u1F09\u0399"},
    {0x1F82, u8"\u1F0A\u0399"},
    {0x1F83, u8"\u1F0B\u0399"},
    {0x1F84, u8"\u1F0C\u0399"},
    {0x1F85, u8"\u1F0D\u0399"},
    {0x1F86, u8"\u1F0E\u0399"},
    {0x1F87, u8"\u1F0F\u0399"},
    {0x1F88, u8"\u1F08\u0399"},
    {0x1F89, u8"\u1F09\u0399"},
    {0x1F8A, u8"\u1F0A\u0399"},
    {0x1F8B, u8"\u1F0B\u0399"},
    {0x1F8C, u8"\u1F0C\u0399"},
    {0x1F8D, u8"\u1F0D\u0399"},
    {0x1F8E, u8"\u1F0E\u0399"},
    {0x1F8F, u8"\u1F0F\u0399"},
    {0x1F90, u8"\u1F28\u0399"},
    {0x1F91, u8"\u1F29\u0399"},
    {0x1F92, u8"\u1F2A\u0399"},
    {0x1F93, u8"\u1F2B\u0399"},
    {0x1F94, u8"\u1F2C\u0399"},
    {0x1F95, u8"\u1F2D\u0399"},
    {0x1F96, u8"\u1F2E\u0399"},
    {0x1F97, u8"\u1F2F\u0399"},
    {0x1F98, u8"\u1F28\u0399"},
    {0x1F99, u8"\u1F29\u0399"},
    {0x1F9A, u8"\u1F2A\u0399"},
    {0x1F9B, u8"\u1F2B\u0399"},
    {0x1F9C, u8"\u1F2C\u0399"},
    {0x1F9D, u8"\u1F2D\u0399"},
    {0x1F9E, u8"\u1F2E\u0399"},
    {0x1F9F, u8"\u1F2F\u0399"},
    {0x1FA0, u8"\u1F68\u0399"},
    {0x1FA1, u8"\u1F69\u0399"},
    {0x1FA2, u8"\u1F6A\u0399"},
    {0x1FA3, u8"\u1F6B\u0399"},
    {0x1FA4, u8"\u1F6C\u0399"},
    {0x1FA5, u8"\u1F6D\u0399"},
    {0x1FA6, u8"\u1F6E\u0399"},
    {0x1FA7, u8"\u1F6F\u0399"},
    {0x1FA8, u8"\u1F68\u0399"},
    {0x1FA9, u8"\u1F69\u0399"},
    {0x1FAA, u8"\u1F6A\u0399"},
    {0x1FAB, u8"\u1F6B\u0399"},
    {0x1FAC, u8"\u1F6C\u0399"},
    {0x1FAD, u8"\u1F6D\u0399"},
    {0x1FAE, u8"\u1F6E\u0399"},
    {0x1FAF, u8"\u1F6F\u0399"},
    {0x1FB2, u8"\u1FBA\u0399"},
    {0x1FB3, u8"\u0391\u0399"},
    {0x1FB4, u8"\u0386\u0399"},
    {0x1FB6, u8"\u0391\u0342"},
    {0x1FB7, u8"\u0391\u0342\u0399"},
    {0x1FBC, u8"\u0391\u0399"},
    {0x1FC2, u8"\u1FCA\u0399"},
    {0x1FC3, u8"\u0397\u0399"},
    {0x1FC4, u8"\u0389\u0399"},
    {0x1FC6, u8"\u0397\u0342"},
    {0x1FC7, u8"\u0397\u0342\u0399"},
    {0x1FCC, u8"\u0397\u0399"},
    {0x1FD2, u8"\u0399\u0308\u0300"},
    {0x1FD3, u8"\u0399\u0308\u0301"},
    {0x1FD6, u8"\u0399\u0342"},
    {0x1FD7, u8"\u0399\u0308\u0342"},
    {0x1FE2, u8"\u03A5\u0308\u0300"},
    {0x1FE3, u8"\u03A5\u0308\u0301"},
    {0x1FE4, u8"\u03A1\u0313"},
    {0x1FE6, u8"\u03A5\u0342"},
    {0x1FE7, u8"\u03A5\u0308\u0342"},
    {0x1FF2, u8"\u1FFA\u0399"},
    {0x1FF3, u8"\u03A9\u0399"},
    {0x1FF4, u8"\u038F\u0399"},
    {0x1FF6, u8"\u03A9\u0342"},
    {0x1FF7, u8"\u03A9\u0342\u0399"},
    {0x1FFC, u8"\u03A9\u0399"},
    {0xFB00, u8"FF"},
    {0xFB01, u8"FI"},
    {0xFB02, u8"FL"},
    {0xFB03, u8"FFI"},
    {0xFB04, u8"FFL"},
    {0xFB05, u8"ST"},
    {0xFB06, u8"ST"},
    {0xFB13, u8"\u0544\u0546"},
    {0xFB14, u8"\u0544\u0535"},
    {0xFB15, u8"\u0544\u053B"},
    {0xFB16, u8"\u054E\u0546"},
    {0xFB17, u8"\u0544\u053D"},
};

// Lowercases to ς at the end of a word and to σ elsewhere, so no one-to-one mapping can serve it.
constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kCapitalIWithDot = 0x0130;

// Decodes one well-formed character at `pos`; returns its length, or 0 for an ill-formed byte.
std::size_t decode(std::string_view s, std::size_t pos, char32_t& out) {
  utf8proc_int32_t c = 0;
  // Passing the bytes that remain keeps utf8proc from reading past the end when a character is cut
  // short. A negative result means ill-formed input, and `out` is then left untouched.
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                                        static_cast<utf8proc_ssize_t>(s.size() - pos), &c);
  if (n <= 0) return 0;
  out = static_cast<char32_t>(c);
  return static_cast<std::size_t>(n);
}

void encode(std::string& out, char32_t c) {
  // Four bytes hold the longest UTF-8 character.
  utf8proc_uint8_t buffer[4];
  utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buffer);
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

bool is_ascii(std::string_view s) {
  // Where char is signed, bytes from 0x80 up are negative and would pass the comparison without
  // the cast.
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Cased and case-ignorable, as the Final_Sigma condition uses them.
bool is_cased(char32_t c) {
  const utf8proc_property_t* p = utf8proc_get_property(static_cast<utf8proc_int32_t>(c));
  // The mappings catch characters that have case but are not letters by category, such as the
  // circled Ⓐ; the categories catch letters without a counterpart, such as ĸ.
  return utf8proc_tolower(static_cast<utf8proc_int32_t>(c)) != static_cast<utf8proc_int32_t>(c) ||
         utf8proc_toupper(static_cast<utf8proc_int32_t>(c)) != static_cast<utf8proc_int32_t>(c) ||
         p->category == UTF8PROC_CATEGORY_LL || p->category == UTF8PROC_CATEGORY_LU ||
         p->category == UTF8PROC_CATEGORY_LT;
}

bool is_case_ignorable(char32_t c) {
  const utf8proc_property_t* p = utf8proc_get_property(static_cast<utf8proc_int32_t>(c));
  switch (p->category) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      // Punctuation that may stand inside a word, such as an apostrophe or a middle dot, and that
      // the categories above do not cover.
      return c == '\'' || c == '.' || c == ':' || c == 0x00B7 || c == 0x2019 || c == 0x2027;
  }
}

// Final_Sigma: a cased letter comes before (skipping case-ignorable ones) and none after.
bool is_final_sigma(std::string_view s, std::size_t pos, std::size_t len) {
  // `pos` and `len` give the sigma's own place in `s`. In "ΣΑΣ" the first sigma has nothing before
  // it and is not final; the last follows Α and ends the text, so it is. A sigma standing alone is
  // not final.
  bool cased_before = false;
  std::size_t i = pos;
  while (i > 0) {
    // Steps back over continuation bytes (10xxxxxx) to reach the start of the previous character.
    std::size_t start = i - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t c = 0;
    // An ill-formed byte ends the search backwards, as if the text began after it.
    if (decode(s, start, c) == 0) break;
    i = start;
    // Tested before is_cased because a character can be both: U+0345 is a combining mark with an
    // upper-case form, and it must be skipped.
    if (is_case_ignorable(c)) continue;
    cased_before = is_cased(c);
    break;
  }
  if (!cased_before) return false;
  std::size_t j = pos + len;
  while (j < s.size()) {
    char32_t c = 0;
    std::size_t n = decode(s, j, c);
    // An ill-formed byte ends the word, just as the end of the text does.
    if (n == 0) return true;
    j += n;
    if (is_case_ignorable(c)) continue;
    return !is_cased(c);
  }
  return true;
}

}  // namespace

std::string to_upper(std::string_view text) {
  std::string out;
  // Only a first estimate, since the result can grow: U+0390 takes 2 bytes and its upper-case form
  // 6.
  out.reserve(text.size());
  if (is_ascii(text)) {
    std::transform(text.begin(), text.end(), std::back_inserter(out),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
    return out;
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = 0;
    std::size_t n = decode(text, pos, c);
    if (n == 0) {
      // Moves on by a single byte, so decoding picks up again at the next good character: "\xFFa"
      // becomes "\xFFA".
      out.push_back(text[pos++]);
      continue;
    }
    pos += n;
    auto it = std::lower_bound(std::begin(kSpecialUpper), std::end(kSpecialUpper), c,
                               [](const Special& s, char32_t v) { return s.from < v; });
    // lower_bound gives the first row not below `c`, which need not be a match: é (U+00E9) lands
    // on the row for U+0149 and so takes the simple mapping to É.
    if (it != std::end(kSpecialUpper) && it->from == c) {
      out.append(reinterpret_cast<const char*>(it->to));
    } else {
      encode(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))));
    }
  }
  return out;
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (is_ascii(text)) {
    // ASCII capitals and small letters lie 32 apart, and the range check leaves digits and
    // punctuation as they are.
    std::transform(text.begin(), text.end(), std::back_inserter(out),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    return out;
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = 0;
    std::size_t n = decode(text, pos, c);
    if (n == 0) {
      out.push_back(text[pos++]);
      continue;
    }
    if (c == kCapitalIWithDot) {
      out.append("i\xCC\x87");  // i and U+0307 combining dot above
    } else if (c == kCapitalSigma) {
      out.append(is_final_sigma(text, pos, n) ? "\xCF\x82" : "\xCF\x83");  // ς or σ
    } else {
      encode(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
    // Advanced last, unlike in to_upper, because is_final_sigma needs `pos` to be still at the
    // sigma.
    pos += n;
  }
  return out;
}

}  // namespace qb::base
