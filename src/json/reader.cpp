#include "json/reader.hpp"

// The pull reader. Everything works on `pos_`, the count of bytes consumed so far; nothing is
// buffered ahead, so an error's position is derived from `pos_` (or the offending byte) alone.
//
// Containers: the reader keeps no stack of open containers for typed reading. The caller knows
// where it is; the reader only needs to know whether a ',' is due before the next element, which
// is false exactly right after an opening bracket (`first_`). Skipping keeps its own stack of
// closing brackets (`skip_stack_`), so arbitrarily deep input is skipped without recursion.
//
// Positions: for an error we count the line feeds in text[0:k], where k is the offending byte's
// index + 1 for syntax errors and the bytes consumed for the others (see reader.hpp).

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/from_chars_double.hpp"
#include "json/key_order.hpp"
#include "json/detail/scan.hpp"
#include "json/writer.hpp"

namespace qb::json {

using detail::is_digit;
using detail::is_ws;

namespace {

// Room kept free at the end of scratch_ while decoding: what a block decode may write, or one
// character.
constexpr std::size_t kDecodeSlack = detail::kBlockWriteReach;

// Writes the UTF-8 form of `cp` at `out` (room for 4 bytes); returns its length.
std::size_t encode_utf8(char* out, std::uint32_t cp) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

}  // namespace

Reader::Reader(std::string_view text, int depth) : text_(text), levels_left_(depth), depth_(depth) {}

// ---- errors ---------------------------------------------------------------------------------

bool Reader::record(Error::Kind kind, std::string message, std::size_t k) {
  if (failed_) return false;  // the first error stands
  failed_ = true;
  k = std::min(k, text_.size());
  const std::string_view prefix = text_.substr(0, k);
  const auto line = 1 + std::count(prefix.begin(), prefix.end(), '\n');
  const std::size_t last = prefix.rfind('\n');
  const std::size_t column = last == std::string_view::npos ? k : k - (last + 1);
  message += " at line ";
  message += std::to_string(line);
  message += " column ";
  message += std::to_string(column);
  error_.kind = kind;
  error_.message = std::move(message);
  error_.line = static_cast<std::uint32_t>(line);
  error_.column = static_cast<std::uint32_t>(column);
  return false;
}

bool Reader::fail_syntax_at(std::size_t offending, std::string_view what) {
  pos_ = std::min(offending + 1, text_.size());
  return record(Error::Kind::kSyntax, std::string(what), offending + 1);
}

bool Reader::fail_eof(std::string_view what) {
  pos_ = text_.size();
  std::string message = "EOF while parsing ";
  message += what;
  return record(Error::Kind::kSyntax, std::move(message), pos_);
}

bool Reader::fail(Error::Kind kind, std::string message) { return record(kind, std::move(message), pos_); }

bool Reader::fail_wrong_type(std::string_view expected) {
  if (!prepare_value()) return false;
  if (pos_ >= text_.size()) [[unlikely]]
    return fail_eof("a value");
  std::string message = "invalid type: ";
  if (!describe_and_consume(message)) return false;
  message += ", expected ";
  message += expected;
  return fail(Error::Kind::kWrongType, std::move(message));
}

// Appends the description of the value at pos_ and consumes it (only the bracket of a container).
bool Reader::describe_and_consume(std::string& found) {
  switch (text_[pos_]) {
    case '{':
      ++pos_;
      found += "map";
      return true;
    case '[':
      ++pos_;
      found += "sequence";
      return true;
    case '"': {
      std::string_view s;
      if (!scan_string(s, true)) return false;
      found += "string ";
      append_string(found, s);
      return true;
    }
    case 't':
      if (!scan_literal("true")) return false;
      found += "boolean `true`";
      return true;
    case 'f':
      if (!scan_literal("false")) return false;
      found += "boolean `false`";
      return true;
    case 'n':
      if (!scan_literal("null")) return false;
      found += "null";
      return true;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      Number n;
      if (!scan_number(n)) return false;
      if (n.kind == Number::Kind::kDouble) {
        found += "floating-point number `";
        append_double(found, n.d);
      } else {
        found += "integer `";
        found += n.text;
      }
      found += '`';
      return true;
    }
    default:
      return fail_syntax_at(pos_, "expected value");
  }
}

// ---- white space, levels, the ':' after a key ----------------------------------------------

// Inline: it runs before every value and most tokens, and compact text mostly has none, so only
// the look at the next byte is inline and the loop is not.
inline void Reader::skip_ws() {
  if (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) <= ' ') [[unlikely]]
    skip_ws_run();
}

void Reader::skip_ws_run() {
  const char* s = text_.data();
  const std::size_t n = text_.size();
  std::size_t i = pos_;
  while (i < n && is_ws(static_cast<unsigned char>(s[i]))) ++i;
  pos_ = i;
}

bool Reader::open_level() {
  if (levels_left_ <= 1) [[unlikely]] {
    return fail(Error::Kind::kNesting, "nesting deeper than " + std::to_string(depth_ - 1) + " levels");
  }
  --levels_left_;
  return true;
}

bool Reader::consume_colon() {
  skip_ws();
  if (pos_ >= text_.size()) [[unlikely]]
    return fail_eof("an object");
  if (text_[pos_] != ':') [[unlikely]]
    return fail_syntax_at(pos_, "expected `:`");
  ++pos_;
  pending_colon_ = false;
  return true;
}

// Inline: every value read starts here, most of them right after a key whose ':' follows at once.
inline bool Reader::prepare_value() {
  if (failed_) [[unlikely]]
    return false;
  if (pending_colon_) {
    if (pos_ < text_.size() && text_[pos_] == ':') [[likely]] {
      ++pos_;
      pending_colon_ = false;
    } else if (!consume_colon()) {
      return false;
    }
  }
  skip_ws();
  return true;
}

Token Reader::peek() {
  if (!prepare_value()) return Token::kInvalid;
  if (pos_ >= text_.size()) return Token::kEnd;
  switch (text_[pos_]) {
    case '{': return Token::kObject;
    case '[': return Token::kArray;
    case '"': return Token::kString;
    case 't': return Token::kTrue;
    case 'f': return Token::kFalse;
    case 'n': return Token::kNull;
    case '-': return Token::kNumber;
    default:
      return is_digit(static_cast<unsigned char>(text_[pos_])) ? Token::kNumber : Token::kInvalid;
  }
}

// ---- containers -----------------------------------------------------------------------------

bool Reader::begin_object() {
  if (!prepare_value()) return false;
  if (pos_ >= text_.size() || text_[pos_] != '{') return fail_wrong_type("a map");
  ++pos_;
  if (!open_level()) return false;
  first_ = true;
  return true;
}

bool Reader::next_member(std::string_view& key) {
  if (failed_) return false;
  if (pending_colon_ && !skip_value()) return false;  // the caller left the last value unread
  skip_ws();
  const std::size_t n = text_.size();
  if (pos_ >= n) [[unlikely]]
    return fail_eof("an object");
  char c = text_[pos_];
  if (first_) {
    first_ = false;
  } else if (c == ',') {
    ++pos_;
    skip_ws();
    if (pos_ >= n) [[unlikely]]
      return fail_eof("an object");
    c = text_[pos_];
    if (c == '}') [[unlikely]]
      return fail_syntax_at(pos_, "trailing comma");
    if (c != '"') [[unlikely]]
      return fail_syntax_at(pos_, "key must be a string");
  } else if (c != '}') [[unlikely]] {
    return fail_syntax_at(pos_, "expected `,` or `}`");
  }
  if (c == '}') {
    ++pos_;
    ++levels_left_;
    return false;
  }
  if (c != '"') [[unlikely]]
    return fail_syntax_at(pos_, "key must be a string");
  if (!scan_string(key, true)) return false;
  pending_colon_ = true;
  return true;
}

bool Reader::begin_array() {
  if (!prepare_value()) return false;
  if (pos_ >= text_.size() || text_[pos_] != '[') return fail_wrong_type("a sequence");
  ++pos_;
  if (!open_level()) return false;
  first_ = true;
  return true;
}

bool Reader::next_element() {
  if (failed_) return false;
  skip_ws();
  const std::size_t n = text_.size();
  if (pos_ >= n) [[unlikely]]
    return fail_eof("a list");
  const char c = text_[pos_];
  if (c == ']') {
    first_ = false;
    ++pos_;
    ++levels_left_;
    return false;
  }
  if (first_) {
    first_ = false;
    return true;
  }
  if (c != ',') [[unlikely]]
    return fail_syntax_at(pos_, "expected `,` or `]`");
  ++pos_;
  skip_ws();
  if (pos_ >= n) [[unlikely]]
    return fail_eof("a value");
  if (text_[pos_] == ']') [[unlikely]]
    return fail_syntax_at(pos_, "trailing comma");
  return true;
}

// ---- scalars --------------------------------------------------------------------------------

bool Reader::scan_literal(std::string_view word) {
  const std::size_t n = text_.size();
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (pos_ + k >= n) [[unlikely]]
      return fail_eof("a value");
    if (text_[pos_ + k] != word[k]) [[unlikely]]
      return fail_syntax_at(pos_ + k, "invalid literal");
  }
  pos_ += word.size();
  return true;
}

bool Reader::read_hex4(std::size_t at, std::uint32_t& cp) {
  cp = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    if (k >= text_.size()) [[unlikely]]
      return fail_eof("a string");
    const int h = detail::hex_value(static_cast<unsigned char>(text_[k]));
    if (h < 0) [[unlikely]]
      return fail_syntax_at(k, "invalid escape");
    cp = cp << 4 | static_cast<std::uint32_t>(h);
  }
  return true;
}

// pos_ is at the opening quote. Without escapes `out` views the text; with them (and `decode`)
// it views scratch_, which receives the decoded string. Without `decode` everything is checked the
// same but nothing is copied (`out` then holds the raw bytes).
//
// Most strings are plain ASCII without escapes: this part finds their closing quote and stays
// small enough to inline; anything else continues in scan_string_rest.
inline bool Reader::scan_string(std::string_view& out, bool decode) {
  const char* s = text_.data();
  const std::size_t n = text_.size();
  const std::size_t begin = pos_ + 1;
  const std::size_t i = detail::next_string_stop(s, begin, n);
  if (i < n && s[i] == '"') [[likely]] {
    out = std::string_view(s + begin, i - begin);
    pos_ = i + 1;
    return true;
  }
  return scan_string_rest(out, decode, i);
}

// The escape whose backslash is s[i]: its code point (a surrogate pair combined) and the index
// just past it.
bool Reader::read_escape(std::size_t i, std::uint32_t& cp, std::size_t& end) {
  const char* s = text_.data();
  const std::size_t n = text_.size();
  if (i + 1 >= n) [[unlikely]]
    return fail_eof("a string");
  switch (s[i + 1]) {
    case '"': cp = '"'; break;
    case '\\': cp = '\\'; break;
    case '/': cp = '/'; break;
    case 'b': cp = '\b'; break;
    case 'f': cp = '\f'; break;
    case 'n': cp = '\n'; break;
    case 'r': cp = '\r'; break;
    case 't': cp = '\t'; break;
    case 'u': {
      if (!read_hex4(i + 2, cp)) return false;
      end = i + 6;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        // a high surrogate must be followed at once by an escaped low one
        if (end >= n || (s[end] == '\\' && end + 1 >= n)) [[unlikely]]
          return fail_eof("a string");
        if (s[end] != '\\' || s[end + 1] != 'u') [[unlikely]]
          return fail_syntax_at(end - 1, "lone surrogate in \\u escape");
        std::uint32_t low;
        if (!read_hex4(end + 2, low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) [[unlikely]]
          return fail_syntax_at(end + 5, "lone surrogate in \\u escape");
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        end += 6;
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) [[unlikely]] {
        return fail_syntax_at(end - 1, "lone surrogate in \\u escape");
      }
      return true;
    }
    default: return fail_syntax_at(i + 1, "invalid escape");
  }
  end = i + 2;
  return true;
}

// Continues a string scan at `i`, its first byte that is not plain ASCII (or the end of the text).
// Checking only, or decoding up to the first escape: nothing needs copying until an escape.
bool Reader::scan_string_rest(std::string_view& out, bool decode, std::size_t i) {
  const char* s = text_.data();
  const std::size_t n = text_.size();
  const std::size_t begin = pos_ + 1;
  for (;; i = detail::next_string_stop(s, i, n)) {
    if (i >= n) [[unlikely]]
      return fail_eof("a string");
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      out = std::string_view(s + begin, i - begin);
      pos_ = i + 1;
      return true;
    }
    if (c == '\\') {
      if (decode) return decode_string_rest(out, i);
      std::uint32_t cp;
      if (!read_escape(i, cp, i)) return false;
      continue;
    }
    if (c < 0x20) [[unlikely]]
      return fail_syntax_at(i, "control character in a string");
    std::size_t bad = 0;  // c >= 0x80: the first byte of a multi-byte character
    const std::size_t len = detail::utf8_sequence(s, i, n, bad);
    if (len == 0) [[unlikely]] {
      if (bad >= n) return fail_eof("a string");
      return fail_syntax_at(bad, "invalid UTF-8");
    }
    i += len;
  }
}

// Decodes a string from its first escape, s[i], on: the bytes before it are checked already and
// copied as they are. The same checks, in the same order, as scan_string_rest, so every error is
// the same. Escaped strings (SQL statements full of \") are common, so this loop avoids the costs
// that dominated them when runs were appended to a std::string: the output is written straight
// into scratch_ (kept kDecodeSlack bytes longer than what is written), plain bytes are copied a
// 16-byte block at a time before looking at them, and the one-letter escapes are decoded inline,
// those within a block from the block's one compare (detail::decode_block).
bool Reader::decode_string_rest(std::string_view& out, std::size_t i) {
  const char* s = text_.data();
  const std::size_t n = text_.size();
  const std::size_t begin = pos_ + 1;
  std::size_t len = i - begin;  // bytes decoded
  char* buf = scratch_.data();
  std::size_t cap = scratch_.size();
  const auto keep_room = [&] {
    if (cap < len + kDecodeSlack) [[unlikely]] {
      scratch_.resize(std::max(len + kDecodeSlack, 2 * cap));
      buf = scratch_.data();
      cap = scratch_.size();
    }
  };
  keep_room();
  std::memcpy(buf, s + begin, len);
  for (;;) {
    // Every write below stays inside scratch_'s size: a byte written past it would be zeroed by
    // the next resize, which fills the grown part.
    keep_room();
    if (i >= n) [[unlikely]]
      return fail_eof("a string");
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      out = std::string_view(buf, len);
      pos_ = i + 1;
      return true;
    }
    if (c == '\\') {
      const char simple = i + 1 < n ? detail::kSimpleEscapes[static_cast<unsigned char>(s[i + 1])] : 0;
      if (simple != 0) [[likely]] {
        buf[len++] = simple;
        i += 2;
      } else {
        std::uint32_t cp;
        std::size_t end;  // not `i` itself: taking its address would keep it out of a register
        if (!read_escape(i, cp, end)) return false;
        i = end;
        len += encode_utf8(buf + len, cp);
      }
    } else if (c < 0x20) [[unlikely]] {
      return fail_syntax_at(i, "control character in a string");
    } else {
      std::size_t bad = 0;
      const std::size_t seq = detail::utf8_sequence(s, i, n, bad);
      if (seq == 0) [[unlikely]] {
        if (bad >= n) return fail_eof("a string");
        return fail_syntax_at(bad, "invalid UTF-8");
      }
      std::memcpy(buf + len, s + i, seq);
      len += seq;
      i += seq;
    }
    // The plain run (and one-letter escapes) up to the next byte that needs a look; the last few
    // bytes of the text a block at a time without escapes, which read no further than a block.
    for (;;) {
      keep_room();
      if (n - i >= detail::kBlockReadReach) [[likely]] {
        if (detail::decode_block(s, i, buf, len)) break;
        continue;
      }
      if (i + 16 > n) {
        const std::size_t stop = detail::next_string_stop(s, i, n);  // fewer than 16 bytes left
        std::memcpy(buf + len, s + i, stop - i);
        len += stop - i;
        i = stop;
        break;
      }
      const std::size_t plain = detail::copy_block(s + i, buf + len);
      i += plain;
      len += plain;
      if (plain < 16) break;
    }
  }
}

// Most numbers of trace documents are integers of up to 19 digits (times, durations, counts, ids):
// those are read here with the digits taken eight at a time. Anything else (a fraction, an
// exponent, a leading zero, -0, more digits, a malformed number) is left to the full grammar of
// scan_number_text, which reads it from the start again and reports any error.
bool Reader::scan_number(Number& out) {
  const char* s = text_.data();
  const std::size_t n = text_.size();
  const std::size_t begin = pos_;
  const bool negative = s[begin] == '-';
  const std::size_t first = begin + (negative ? 1 : 0);
  std::size_t i = first;
  std::uint64_t magnitude = 0;
  std::uint64_t eight;
  if (i + 8 <= n && detail::eight_digits(s + i, eight)) {
    magnitude = eight;
    i += 8;
    if (i + 8 <= n && detail::eight_digits(s + i, eight)) {
      magnitude = magnitude * 100'000'000 + eight;
      i += 8;
    }
  }
  for (const std::size_t end = std::min(n, first + 19); i < end; ++i) {
    const unsigned digit = static_cast<unsigned char>(s[i]) - unsigned{'0'};
    if (digit > 9) break;
    magnitude = magnitude * 10 + digit;
  }
  const std::size_t digits = i - first;
  const bool ends_here = i >= n || !(is_digit(static_cast<unsigned char>(s[i])) || s[i] == '.' || s[i] == 'e' || s[i] == 'E');
  const bool simple = digits > 0 && ends_here && (s[first] != '0' || (digits == 1 && !negative)) &&
                      (!negative || magnitude <= std::uint64_t{1} << 63);
  if (!simple) return scan_number_text(&out);
  pos_ = i;
  out.text = text_.substr(begin, i - begin);
  if (negative) {
    out.kind = Number::Kind::kSigned;
    out.u = 0;
    out.i = static_cast<std::int64_t>(0 - magnitude);  // wraps to INT64_MIN for 2^63
    out.d = static_cast<double>(out.i);
  } else {
    out.kind = Number::Kind::kUnsigned;
    out.u = magnitude;
    out.i = 0;
    out.d = static_cast<double>(magnitude);
  }
  return true;
}

// pos_ is at '-' or a digit. The grammar is checked here; the value comes from the digits for
// integers that fit 64 bits and from std::from_chars (correctly rounded) for everything else.
bool Reader::scan_number_text(Number* out) {
  const char* s = text_.data();
  const std::size_t n = text_.size();
  const std::size_t begin = pos_;
  std::size_t i = pos_;
  const bool negative = s[i] == '-';
  if (negative) ++i;
  if (i >= n) [[unlikely]]
    return fail_eof("a value");
  const std::size_t int_begin = i;
  std::uint64_t magnitude = 0;
  bool beyond_64_bits = false;
  if (s[i] == '0') {
    ++i;
    if (i < n && is_digit(static_cast<unsigned char>(s[i]))) [[unlikely]]
      return fail_syntax_at(i, "invalid number");
  } else if (is_digit(static_cast<unsigned char>(s[i]))) {
    const std::size_t safe_end = int_begin + 19;  // 19 digits always fit 64 bits
    while (i < n && is_digit(static_cast<unsigned char>(s[i]))) {
      const auto d = static_cast<std::uint64_t>(s[i] - '0');
      if (i < safe_end) {
        magnitude = magnitude * 10 + d;
      } else if (!beyond_64_bits) {
        beyond_64_bits = __builtin_mul_overflow(magnitude, 10u, &magnitude) ||
                         __builtin_add_overflow(magnitude, d, &magnitude);
      }
      ++i;
    }
  } else [[unlikely]] {
    return fail_syntax_at(i, "invalid number");
  }
  const std::size_t int_end = i;
  bool integer = true;
  bool has_exponent = false;
  long long exponent = 0;
  std::size_t frac_begin = i;
  if (i < n && s[i] == '.') {
    integer = false;
    ++i;
    frac_begin = i;
    if (i >= n) [[unlikely]]
      return fail_eof("a value");
    if (!is_digit(static_cast<unsigned char>(s[i]))) [[unlikely]]
      return fail_syntax_at(i, "invalid number");
    while (i < n && is_digit(static_cast<unsigned char>(s[i]))) ++i;
  }
  const std::size_t frac_end = integer ? frac_begin : i;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    integer = false;
    has_exponent = true;
    ++i;
    bool exponent_negative = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) {
      exponent_negative = s[i] == '-';
      ++i;
    }
    if (i >= n) [[unlikely]]
      return fail_eof("a value");
    if (!is_digit(static_cast<unsigned char>(s[i]))) [[unlikely]]
      return fail_syntax_at(i, "invalid number");
    while (i < n && is_digit(static_cast<unsigned char>(s[i]))) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');  // saturates: far out of range anyway
      ++i;
    }
    if (exponent_negative) exponent = -exponent;
  }
  pos_ = i;

  // Without an exponent only a number of more than 308 integer digits can leave a double's range.
  if (out == nullptr && !has_exponent && int_end - int_begin <= 300) return true;

  Number scratch;
  Number& num = out != nullptr ? *out : scratch;
  num.text = text_.substr(begin, i - begin);
  num.u = 0;
  num.i = 0;
  if (integer && !beyond_64_bits) {
    if (!negative) {
      num.kind = Number::Kind::kUnsigned;
      num.u = magnitude;
      num.d = static_cast<double>(magnitude);
      return true;
    }
    if (magnitude != 0 && magnitude <= std::uint64_t{1} << 63) {
      num.kind = Number::Kind::kSigned;
      num.i = static_cast<std::int64_t>(0 - magnitude);  // wraps to INT64_MIN for 2^63
      num.d = static_cast<double>(num.i);
      return true;
    }
    // -0 and integers below INT64_MIN are doubles
  }
  num.kind = Number::Kind::kDouble;
  const auto [end, ec] = base::from_chars_double(s + begin, s + i, num.d);
  if (ec == std::errc::result_out_of_range) [[unlikely]] {
    // from_chars reports underflow like overflow. Tiny magnitudes read as zero (what a double can
    // hold closest); only a magnitude beyond the largest double is an error. The decimal exponent
    // of the leading significant digit tells which.
    long long lead;
    if (s[int_begin] != '0') {
      lead = static_cast<long long>(int_end - int_begin) - 1 + exponent;
    } else {
      std::size_t z = frac_begin;
      while (z < frac_end && s[z] == '0') ++z;
      lead = exponent - static_cast<long long>(z - frac_begin + 1);
    }
    if (lead >= 0) return fail_syntax_at(i - 1, "number out of range");
    num.d = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || end != s + i) [[unlikely]] {
    return fail_syntax_at(begin, "invalid number");
  }
  return true;
}

bool Reader::read_string(std::string& out, std::string_view expected) {
  std::string_view view;
  if (!read_string_view(view, expected)) return false;
  out.assign(view);
  return true;
}

bool Reader::read_string_view(std::string_view& out, std::string_view expected) {
  if (!prepare_value()) return false;
  if (pos_ < text_.size() && text_[pos_] == '"') return scan_string(out, true);
  return fail_wrong_type(expected);
}

bool Reader::read_number(Number& out, std::string_view expected) {
  if (peek() == Token::kNumber) return scan_number(out);
  return fail_wrong_type(expected);
}

bool Reader::read_bool(bool& out, std::string_view expected) {
  const Token t = peek();
  if (t == Token::kTrue || t == Token::kFalse) {
    out = t == Token::kTrue;
    return scan_literal(out ? "true" : "false");
  }
  return fail_wrong_type(expected);
}

bool Reader::read_i64(std::int64_t& out, std::string_view expected) {
  if (peek() != Token::kNumber) return fail_wrong_type(expected);
  Number n;
  if (!scan_number(n)) return false;
  switch (n.kind) {
    case Number::Kind::kSigned:
      out = n.i;
      return true;
    case Number::Kind::kUnsigned:
      if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out = static_cast<std::int64_t>(n.u);
        return true;
      }
      return fail(Error::Kind::kOutOfRange,
                  "invalid value: integer `" + std::string(n.text) + "`, expected " + std::string(expected));
    case Number::Kind::kDouble:
      break;
  }
  return fail(Error::Kind::kWrongType,
              "invalid type: floating-point number `" + double_text(n.d) + "`, expected " + std::string(expected));
}

bool Reader::read_u64(std::uint64_t& out, std::string_view expected) {
  if (peek() != Token::kNumber) return fail_wrong_type(expected);
  Number n;
  if (!scan_number(n)) return false;
  switch (n.kind) {
    case Number::Kind::kUnsigned:
      out = n.u;
      return true;
    case Number::Kind::kSigned:
      return fail(Error::Kind::kOutOfRange,
                  "invalid value: integer `" + std::string(n.text) + "`, expected " + std::string(expected));
    case Number::Kind::kDouble:
      break;
  }
  return fail(Error::Kind::kWrongType,
              "invalid type: floating-point number `" + double_text(n.d) + "`, expected " + std::string(expected));
}

bool Reader::read_null_if_present() {
  if (peek() != Token::kNull) return false;
  return scan_literal("null");
}

// ---- whole values -----------------------------------------------------------------------------

bool Reader::read_value(Value& out) { return read_value_at(out); }

bool Reader::read_value_at(Value& out) {
  return build_value([&](auto&& made) { out = Value(std::forward<decltype(made)>(made)); });
}

bool Reader::read_object(Object& out, std::string_view expected) {
  if (!prepare_value()) return false;
  if (pos_ >= text_.size() || text_[pos_] != '{') return fail_wrong_type(expected);
  return build_object(out);
}

// Reads any value and passes what it is made of (a string_view, a number, a bool, nullptr, an
// Array or an Object) to make(), which constructs the Value where it is kept: assigning a finished
// Value goes through the variant's move, and the temporary's destruction, for every attribute.
// Recursion is bounded by the nesting budget: every container opened here takes a level.
template <class Make>
bool Reader::build_value(Make&& make) {
  if (!prepare_value()) return false;
  if (pos_ >= text_.size()) [[unlikely]]
    return fail_eof("a value");
  switch (text_[pos_]) {
    case '{': {
      Object object;
      if (!build_object(object)) return false;
      make(std::move(object));
      return true;
    }
    case '[': {
      Array elements;
      if (!build_array(elements)) return false;
      make(std::move(elements));
      return true;
    }
    case '"': {
      std::string_view s;
      if (!scan_string(s, true)) return false;
      make(s);
      return true;
    }
    case 't':
      if (!scan_literal("true")) return false;
      make(true);
      return true;
    case 'f':
      if (!scan_literal("false")) return false;
      make(false);
      return true;
    case 'n':
      if (!scan_literal("null")) return false;
      make(nullptr);
      return true;
    default: {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c != '-' && !is_digit(c)) [[unlikely]]
        return fail_syntax_at(pos_, "expected value");
      Number n;
      if (!scan_number(n)) return false;
      switch (n.kind) {
        case Number::Kind::kUnsigned: make(n.u); break;
        case Number::Kind::kSigned: make(n.i); break;
        case Number::Kind::kDouble: make(n.d); break;
      }
      return true;
    }
  }
}

// An object's members are read into pending_ (keys and strings as pieces of the text, or of
// arena_ when decoded; arrays and objects built into built_), sorted there, and only then
// constructed, each once, into a vector of the exact size. Members are 72-byte pairs whose moves go
// through the variant: building them in text order and sorting after cost more than reading them.
bool Reader::build_object(Object& out) {
  if (!begin_object()) return false;
  const std::size_t base = pending_.size();
  const std::size_t arena_base = arena_.size();
  const std::size_t built_base = built_.size();
  std::string_view key;
  bool read = true;
  while (read && next_member(key)) {
    // Filled in place (by index: reading a value that is an object grows pending_).
    const std::size_t at = pending_.size();
    PendingMember& member = pending_.emplace_back();
    member.head = detail::key_head(key);
    member.key = keep(key);  // before the value is read: a decoded key lives in scratch_
    read = read_pending(at);
  }
  if (!failed_) {
    std::array<std::uint32_t, 32> small;
    std::vector<std::uint32_t> large;
    const std::size_t n = pending_.size() - base;
    std::uint32_t* order = small.data();
    if (n > small.size()) {
      large.resize(n);
      order = large.data();
    }
    sort_pending(base, order);
    std::vector<Object::Member> members;
    members.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
      const PendingMember& m = pending_[order[k]];
      if (k + 1 < n) {
        const PendingMember& next = pending_[order[k + 1]];
        if (next.head == m.head && bytes_of(next.key) == bytes_of(m.key)) continue;  // the later value wins
      }
      const auto add = [&](auto&& value) {
        members.emplace_back(std::piecewise_construct, std::forward_as_tuple(bytes_of(m.key)),
                             std::forward_as_tuple(std::forward<decltype(value)>(value)));
      };
      switch (m.kind) {
        case Value::Kind::kNull: add(nullptr); break;
        case Value::Kind::kBool: add(m.bits != 0); break;
        case Value::Kind::kUnsigned: add(m.bits); break;
        case Value::Kind::kSigned: add(static_cast<std::int64_t>(m.bits)); break;
        case Value::Kind::kDouble: add(std::bit_cast<double>(m.bits)); break;
        case Value::Kind::kString: add(bytes_of(m.string)); break;
        case Value::Kind::kArray:
        case Value::Kind::kObject: add(std::move(built_[m.bits])); break;
      }
    }
    out.members_ = std::move(members);
  }
  pending_.resize(base);
  arena_.resize(arena_base);
  built_.erase(built_.begin() + static_cast<std::ptrdiff_t>(built_base), built_.end());
  return !failed_;
}

// Where `bytes` (just read) stay readable until the object is built: in the text, or copied into
// arena_ when they were decoded into scratch_.
Reader::Piece Reader::keep(std::string_view bytes) {
  if (bytes.data() != scratch_.data()) {  // a string is decoded only into scratch_, at its start
    return {static_cast<std::size_t>(bytes.data() - text_.data()), bytes.size(), false};
  }
  Piece piece{arena_.size(), bytes.size(), true};
  arena_.append(bytes);
  return piece;
}

std::string_view Reader::bytes_of(const Piece& piece) const {
  return std::string_view((piece.in_arena ? arena_.data() : text_.data()) + piece.at, piece.size);
}

// Reads the value of the object member pending_[at] into its pending form.
bool Reader::read_pending(std::size_t at) {
  return build_value([&](auto&& made) {
    using Made = std::remove_cvref_t<decltype(made)>;
    PendingMember& member = pending_[at];
    if constexpr (std::is_same_v<Made, std::nullptr_t>) {
      member.kind = Value::Kind::kNull;
    } else if constexpr (std::is_same_v<Made, bool>) {
      member.kind = Value::Kind::kBool;
      member.bits = made ? 1 : 0;
    } else if constexpr (std::is_same_v<Made, std::uint64_t>) {
      member.kind = Value::Kind::kUnsigned;
      member.bits = made;
    } else if constexpr (std::is_same_v<Made, std::int64_t>) {
      member.kind = Value::Kind::kSigned;
      member.bits = static_cast<std::uint64_t>(made);
    } else if constexpr (std::is_same_v<Made, double>) {
      member.kind = Value::Kind::kDouble;
      member.bits = std::bit_cast<std::uint64_t>(made);
    } else if constexpr (std::is_same_v<Made, std::string_view>) {
      member.kind = Value::Kind::kString;
      member.string = keep(made);
    } else {
      member.kind = std::is_same_v<Made, Array> ? Value::Kind::kArray : Value::Kind::kObject;
      member.bits = built_.size();
      built_.emplace_back(std::forward<decltype(made)>(made));
    }
  });
}

// The order in which pending_[base..] are to be built: stable by key, so that of repeated keys the
// later comes last. Small maps, the rule, are insertion-sorted as (head, index) pairs, which move
// cheaply and mostly compare by head alone.
void Reader::sort_pending(std::size_t base, std::uint32_t* order) {
  const std::size_t n = pending_.size() - base;
  for (std::uint32_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(base + i);
  const auto compare = [&](std::uint32_t a, std::uint32_t b) {
    const PendingMember& x = pending_[a];
    const PendingMember& y = pending_[b];
    if (x.head != y.head) return x.head < y.head ? -1 : 1;
    return bytes_of(x.key).compare(bytes_of(y.key));
  };
  if (n > 32) {
    std::stable_sort(order, order + n, [&](std::uint32_t a, std::uint32_t b) { return compare(a, b) < 0; });
    return;
  }
  for (std::size_t i = 1; i < n; ++i) {
    const std::uint32_t moving = order[i];
    std::size_t hole = i;
    while (hole > 0 && compare(moving, order[hole - 1]) < 0) {
      order[hole] = order[hole - 1];
      --hole;
    }
    order[hole] = moving;
  }
}

bool Reader::build_array(Array& out) {
  if (!begin_array()) return false;
  while (next_element()) {
    if (out.empty()) out.reserve(4);  // spares the 1-2-4 regrowth of the short lists in attributes
    if (!build_value([&](auto&& made) { out.emplace_back(std::forward<decltype(made)>(made)); })) return false;
  }
  return !failed_;
}

bool Reader::skip_value() {
  std::string_view raw;
  return raw_value(raw);
}

bool Reader::raw_value(std::string_view& raw) {
  if (!prepare_value()) return false;
  const std::size_t begin = pos_;
  if (!skip_any()) return false;
  raw = text_.substr(begin, pos_ - begin);
  return true;
}

// A key inside a skipped object, with its ':'.
bool Reader::skip_key() {
  if (text_[pos_] != '"') [[unlikely]]
    return fail_syntax_at(pos_, "key must be a string");
  std::string_view key;
  if (!scan_string(key, false)) return false;
  skip_ws();
  if (pos_ >= text_.size()) [[unlikely]]
    return fail_eof("an object");
  if (text_[pos_] != ':') [[unlikely]]
    return fail_syntax_at(pos_, "expected `:`");
  ++pos_;
  return true;
}

// Syntax check of one value at any depth, without recursion: the loop alternates between
// "a value starts here" and "a value just ended", and skip_stack_ holds the closing bracket of
// every container still open.
bool Reader::skip_any() {
  const std::size_t n = text_.size();
  skip_stack_.clear();
  for (;;) {
    skip_ws();
    if (pos_ >= n) [[unlikely]]
      return fail_eof("a value");
    switch (text_[pos_]) {
      case '{':
        ++pos_;
        skip_ws();
        if (pos_ >= n) [[unlikely]]
          return fail_eof("an object");
        if (text_[pos_] == '}') {
          ++pos_;
          break;
        }
        skip_stack_.push_back('}');
        if (!skip_key()) return false;
        continue;
      case '[':
        ++pos_;
        skip_ws();
        if (pos_ >= n) [[unlikely]]
          return fail_eof("a list");
        if (text_[pos_] == ']') {
          ++pos_;
          break;
        }
        skip_stack_.push_back(']');
        continue;
      case '"': {
        std::string_view s;
        if (!scan_string(s, false)) return false;
        break;
      }
      case 't':
        if (!scan_literal("true")) return false;
        break;
      case 'f':
        if (!scan_literal("false")) return false;
        break;
      case 'n':
        if (!scan_literal("null")) return false;
        break;
      default: {
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c != '-' && !is_digit(c)) [[unlikely]]
          return fail_syntax_at(pos_, "expected value");
        if (!scan_number_text(nullptr)) return false;
        break;
      }
    }
    // A value has ended: close what ends here, then go on with the next element or member.
    for (;;) {
      if (skip_stack_.empty()) return true;
      skip_ws();
      const char close = skip_stack_.back();
      const bool in_object = close == '}';
      if (pos_ >= n) [[unlikely]]
        return fail_eof(in_object ? "an object" : "a list");
      const char c = text_[pos_];
      if (c == close) {
        ++pos_;
        skip_stack_.pop_back();
        continue;
      }
      if (c != ',') [[unlikely]]
        return fail_syntax_at(pos_, in_object ? "expected `,` or `}`" : "expected `,` or `]`");
      ++pos_;
      skip_ws();
      if (pos_ >= n) [[unlikely]]
        return fail_eof(in_object ? "an object" : "a value");
      if (text_[pos_] == close) [[unlikely]]
        return fail_syntax_at(pos_, "trailing comma");
      if (in_object && !skip_key()) return false;
      break;
    }
  }
}

bool Reader::finish() {
  if (failed_) return false;
  skip_ws();
  if (pos_ < text_.size()) [[unlikely]]
    return fail_syntax_at(pos_, "trailing characters");
  return true;
}

}  // namespace qb::json
