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
#include <charconv>
#include <limits>
#include <system_error>
#include <utility>

#include "base/from_chars_double.hpp"
#include "json/detail/scan.hpp"
#include "json/writer.hpp"

namespace qb::json {

using detail::is_digit;
using detail::is_ws;

namespace {

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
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

// Inline: it runs before every value and most tokens, and compact text mostly has none.
inline void Reader::skip_ws() {
  const std::size_t n = text_.size();
  while (pos_ < n && static_cast<unsigned char>(text_[pos_]) <= ' ' && is_ws(static_cast<unsigned char>(text_[pos_])))
    ++pos_;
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

bool Reader::prepare_value() {
  if (failed_) return false;
  if (pending_colon_ && !consume_colon()) return false;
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
// it views scratch_, which receives the runs between escapes and each decoded escape. Without
// `decode` everything is checked the same but nothing is copied (`out` then holds the raw bytes).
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

// Continues a string scan at `i`, its first byte that is not plain ASCII (or the end of the text).
bool Reader::scan_string_rest(std::string_view& out, bool decode, std::size_t i) {
  const char* s = text_.data();
  const std::size_t n = text_.size();
  const std::size_t begin = pos_ + 1;
  std::size_t run = begin;  // first byte not yet copied into scratch_
  bool copied = false;
  for (;; i = detail::next_string_stop(s, i, n)) {
    if (i >= n) [[unlikely]]
      return fail_eof("a string");
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      if (copied) {
        scratch_.append(s + run, i - run);
        out = scratch_;
      } else {
        out = std::string_view(s + begin, i - begin);
      }
      pos_ = i + 1;
      return true;
    }
    if (c == '\\') {
      if (decode) {
        if (!copied) {
          scratch_.clear();
          copied = true;
        }
        scratch_.append(s + run, i - run);
      }
      if (i + 1 >= n) [[unlikely]]
        return fail_eof("a string");
      char simple;
      switch (s[i + 1]) {
        case '"': simple = '"'; break;
        case '\\': simple = '\\'; break;
        case '/': simple = '/'; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        case 'u': simple = 0; break;
        default: return fail_syntax_at(i + 1, "invalid escape");
      }
      if (s[i + 1] != 'u') {
        if (decode) scratch_.push_back(simple);
        i += 2;
        run = i;
        continue;
      }
      std::uint32_t cp;
      if (!read_hex4(i + 2, cp)) return false;
      std::size_t end = i + 6;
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
      if (decode) append_utf8(scratch_, cp);
      i = end;
      run = i;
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

bool Reader::scan_number(Number& out) { return scan_number_text(&out); }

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

// Recursion is bounded by the nesting budget: every container opened here takes a level.
bool Reader::read_value_at(Value& out) {
  if (!prepare_value()) return false;
  if (pos_ >= text_.size()) [[unlikely]]
    return fail_eof("a value");
  switch (text_[pos_]) {
    case '{': {
      if (!begin_object()) return false;
      std::vector<Object::Member> members;  // sorted once when the object closes
      std::string_view key;
      while (next_member(key)) {
        if (members.empty()) members.reserve(8);  // spares the 1-2-4-8 regrowth of typical attribute maps
        members.emplace_back(std::string(key), Value());
        if (!read_value_at(members.back().second)) return false;
      }
      if (failed_) return false;
      out = Object::from_unsorted(std::move(members));
      return true;
    }
    case '[': {
      if (!begin_array()) return false;
      Array elements;
      while (next_element()) {
        elements.emplace_back();
        if (!read_value_at(elements.back())) return false;
      }
      if (failed_) return false;
      out = std::move(elements);
      return true;
    }
    case '"': {
      std::string_view s;
      if (!scan_string(s, true)) return false;
      out = Value(s);
      return true;
    }
    case 't':
      if (!scan_literal("true")) return false;
      out = true;
      return true;
    case 'f':
      if (!scan_literal("false")) return false;
      out = false;
      return true;
    case 'n':
      if (!scan_literal("null")) return false;
      out = nullptr;
      return true;
    default: {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c != '-' && !is_digit(c)) [[unlikely]]
        return fail_syntax_at(pos_, "expected value");
      Number n;
      if (!scan_number(n)) return false;
      switch (n.kind) {
        case Number::Kind::kUnsigned: out = n.u; break;
        case Number::Kind::kSigned: out = n.i; break;
        case Number::Kind::kDouble: out = n.d; break;
      }
      return true;
    }
  }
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
