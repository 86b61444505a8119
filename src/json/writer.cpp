#include "json/writer.hpp"

// The writer's float text keeps the shortest digits that read back exactly (std::to_chars'
// shortest scientific form) and lays them out in one fixed set of rules, so that a stored or
// recorded document always shows the same text for the same double:
//   digits D (n of them), value 0.D x 10^kk
//   n <= kk <= 16       D, kk-n zeros, ".0"           100.0   1000000000000000.0
//   0 < kk < n          D with '.' after kk digits    12.34
//   -5 < kk <= 0        "0.", -kk zeros, D            0.001234   0.00001
//   otherwise           d[.ddd]e<kk-1>               1e16   1.5e-7   1e-6   1.234e33

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qb::json {

namespace {

// What a byte becomes inside a string: 0 raw, else the letter of its short escape, or 'u'.
constexpr auto kEscapes = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['"'] = '"';
  t['\\'] = '\\';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  return t;
}();

// Calls `at(i)` for every byte of s[0, n) that needs an escape, in order. Most strings have none
// and some (SQL) many: sixteen bytes a step with SSE2 (every x86-64 has it), each step's hits taken
// from its mask, then byte by byte.
template <class At>
void for_each_escape(const char* s, std::size_t n, At at) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                      _mm_cmpeq_epi8(_mm_max_epu8(x, control_max), control_max));
    for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits)); mask != 0; mask &= mask - 1) {
      at(i + static_cast<std::size_t>(std::countr_zero(mask)));
    }
  }
#endif
  // Eight bytes a step for what is left: skipped when none is a quote, a backslash or below 0x20.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const auto has_zero_byte = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s + i, sizeof w);
    const bool below_space = ((w - kOnes * 0x20) & ~w & kHighs) != 0;
    if (!below_space && !has_zero_byte(w ^ (kOnes * '"')) && !has_zero_byte(w ^ (kOnes * '\\'))) continue;
    for (std::size_t k = i; k < i + 8; ++k) {
      if (kEscapes[static_cast<unsigned char>(s[k])] != 0) at(k);
    }
  }
  for (; i < n; ++i) {
    if (kEscapes[static_cast<unsigned char>(s[i])] != 0) at(i);
  }
}

template <class Int>
void append_integer(std::string& out, Int v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

void append_value(std::string& out, const Value& v, bool pretty, int level) {
  switch (v.kind()) {
    case Value::Kind::kNull: out += "null"; return;
    case Value::Kind::kBool: out += *v.as_bool() ? "true" : "false"; return;
    case Value::Kind::kUnsigned: append_integer(out, *v.as_unsigned()); return;
    case Value::Kind::kSigned: append_integer(out, *v.as_signed()); return;
    case Value::Kind::kDouble: append_double(out, *v.as_double()); return;
    case Value::Kind::kString: append_string(out, *v.as_string()); return;
    case Value::Kind::kArray: {
      const Array& a = *v.as_array();
      if (a.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const Value& e : a) {
        if (!first) out += ',';
        first = false;
        if (pretty) {
          out += '\n';
          append_indent(out, level + 1);
        }
        append_value(out, e, pretty, level + 1);
      }
      if (pretty) {
        out += '\n';
        append_indent(out, level);
      }
      out += ']';
      return;
    }
    case Value::Kind::kObject: {
      const Object& o = *v.as_object();
      if (o.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, value] : o) {
        if (!first) out += ',';
        first = false;
        if (pretty) {
          out += '\n';
          append_indent(out, level + 1);
        }
        append_string(out, key);
        out += pretty ? ": " : ":";
        append_value(out, value, pretty, level + 1);
      }
      if (pretty) {
        out += '\n';
        append_indent(out, level);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The escaped length first, then every byte written into room made once: strings are many and
  // mostly short, and a growing append per piece costs more than the bytes.
  std::size_t escaped = s.size() + 2;
  for_each_escape(s.data(), s.size(), [&](std::size_t i) {
    escaped += kEscapes[static_cast<unsigned char>(s[i])] == 'u' ? 5 : 1;
  });
  const std::size_t at = out.size();
  // The size asked for is returned, not the one passed in: libstdc++ 12 passes the new capacity.
  out.resize_and_overwrite(at + escaped, [&](char* p, std::size_t) {
    char* w = p + at;
    *w++ = '"';
    if (escaped == s.size() + 2) {  // nothing to escape, the rule
      if (!s.empty()) std::memcpy(w, s.data(), s.size());  // an empty view may have no data at all
      w[s.size()] = '"';
      return at + escaped;
    }
    std::size_t run = 0;
    for_each_escape(s.data(), s.size(), [&](std::size_t i) {
      std::memcpy(w, s.data() + run, i - run);
      w += i - run;
      run = i + 1;
      const char e = kEscapes[static_cast<unsigned char>(s[i])];
      *w++ = '\\';
      *w++ = e;
      if (e == 'u') {
        const auto c = static_cast<unsigned char>(s[i]);
        *w++ = '0';
        *w++ = '0';
        *w++ = kHex[c >> 4];
        *w++ = kHex[c & 0xF];
      }
    });
    std::memcpy(w, s.data() + run, s.size() - run);
    w += s.size() - run;
    *w = '"';
    return at + escaped;
  });
}

void append_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (d == 0) {
    out += std::signbit(d) ? "-0.0" : "0.0";
    return;
  }
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  // buf holds [-]d[.ddd]e(+|-)xx
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[20];
  int n = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int exp10 = 0;
  std::from_chars(p + (p[1] == '+' ? 2 : 1), r.ptr, exp10);
  const int kk = exp10 + 1;
  if (n <= kk && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(n));
    out.append(static_cast<std::size_t>(kk - n), '0');
    out += ".0";
  } else if (0 < kk && kk < n) {
    out.append(digits, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits + kk, static_cast<std::size_t>(n - kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, static_cast<std::size_t>(n));
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, static_cast<std::size_t>(n - 1));
    }
    out += 'e';
    append_integer(out, kk - 1);
  }
}

void append_compact(std::string& out, const Value& v) { append_value(out, v, false, 0); }
void append_pretty(std::string& out, const Value& v) { append_value(out, v, true, 0); }

std::string to_compact(const Value& v) {
  std::string out;
  append_compact(out, v);
  return out;
}

std::string to_pretty(const Value& v) {
  std::string out;
  append_pretty(out, v);
  return out;
}

std::string double_text(double d) {
  std::string out;
  append_double(out, d);
  return out;
}

}  // namespace qb::json
