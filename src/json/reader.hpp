#pragma once
// A pull reader over one JSON text: the caller asks for the value it expects next, and the reader
// checks the syntax as it goes, in one forward pass without building anything it is not asked for.
// Typed records (trace documents, the SDK handshake) are read with it field by field; `parse`
// builds an untyped Value with it.
//
// Errors are sticky: the first failing call records an Error and returns false, and every later
// call returns false too. Each error's message ends with the line and column where reading stopped:
// lines count from 1 (separated by line feeds), the column counts bytes from the start of the line.
// A syntax error stands at its offending byte; any other error at the last byte read (for a wrong
// type, the last byte of the offending value; for a missing field, the closing brace).
//
// Nesting: every array or object opened through begin_object, begin_array or read_value takes a
// level of the budget (128 by default) until it closes; opening one when a single level is left is
// an error, so at most budget-1 are open at once. Skipped values are only checked for syntax and
// take no levels, at any depth.
//
// A Reader borrows the text; string_views it hands out point into the text or into the reader's
// scratch buffer and stay valid until the next call on the reader.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.hpp"
#include "json/value.hpp"

namespace qb::json {

inline constexpr int kDefaultDepth = 128;

// What the next value is, judged by its first byte. kEnd: nothing but white space is left.
// kInvalid: the next byte starts no JSON value.
enum class Token : std::uint8_t { kObject, kArray, kString, kNumber, kTrue, kFalse, kNull, kEnd, kInvalid };

// A number as written. kUnsigned: a non-negative integer that fits 64 bits; kSigned: a negative
// integer that fits; kDouble: anything else (fraction, exponent, "-0", beyond 64 bits).
struct Number {
  enum class Kind : std::uint8_t { kUnsigned, kSigned, kDouble };
  Kind kind = Kind::kUnsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
  std::string_view text;  // the bytes as written
  // u is set for kUnsigned, i for kSigned (the other stays 0); d holds the value for every kind
  // (rounded for large integers). Numbers beyond a double's range are syntax errors; those too
  // small for one read as zero of their sign.
};

class Reader {
 public:
  explicit Reader(std::string_view text, int depth = kDefaultDepth);

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Skips white space (and the ':' after a key just read) and tells what comes next. Consumes no
  // value. After an error (or when the ':' after a key is missing, which records one) it is kInvalid.
  [[nodiscard]] Token peek();

  // Objects: begin_object consumes '{'. Each next_member either reads a key (decoded, into `key`)
  // and returns true, leaving the reader before that member's value, which must be read or skipped
  // next; or consumes the closing '}' and returns false. On error it returns false and !ok().
  // (A value left unread is skipped by the next call.) Repeated keys are the caller's to detect:
  // an error raised right after next_member stands at the key's closing quote. begin_object and
  // begin_array fail with the wrong-type error ("expected a map", "... a sequence") on other values.
  bool begin_object();
  bool next_member(std::string_view& key);
  // Arrays: begin_array consumes '['; next_element returns true when another element follows and
  // false after consuming ']' (or on error).
  bool begin_array();
  bool next_element();

  // Scalars. Each expects the value kind named; a value of another kind fails with a wrong-type
  // error naming `expected` (e.g. "a string").
  bool read_string(std::string& out, std::string_view expected = "a string");
  bool read_string_view(std::string_view& out, std::string_view expected = "a string");  // valid until next call
  bool read_number(Number& out, std::string_view expected = "a number");
  bool read_bool(bool& out, std::string_view expected = "a boolean");
  // Integers: an integer written without fraction or exponent within the type's range. A
  // non-negative integer above the range (or, unsigned, a negative one) is an out-of-range error;
  // fractions, exponents, "-0" and integers beyond 64 bits are floats: a wrong-type error.
  bool read_i64(std::int64_t& out, std::string_view expected = "a signed 64-bit integer");
  bool read_u64(std::uint64_t& out, std::string_view expected = "an unsigned 64-bit integer");
  // Consumes a null; any other value is left alone and false returned without an error.
  bool read_null_if_present();

  // Any value, built into an untyped Value (objects sorted, later duplicate wins); takes levels.
  bool read_value(Value& out);
  // An object, built like read_value builds it; any other value is a wrong-type error naming
  // `expected`. Spares the caller taking the Object back out of a Value.
  bool read_object(Object& out, std::string_view expected = "a map");
  // Any value, checked for syntax only, taking no levels; `raw` gets its exact bytes.
  bool skip_value();
  bool raw_value(std::string_view& raw);

  // After the last value: only white space may follow, else a syntax error at the first other byte.
  bool finish();

  // Records an error of the given kind at the last byte read (message gets the position appended).
  bool fail(Error::Kind kind, std::string message);
  // Records a wrong-type error for the value that comes next, describing it ("invalid type: string
  // \"5\", expected a signed 64-bit integer"); a scalar is consumed so the position is its last byte.
  bool fail_wrong_type(std::string_view expected);

  [[nodiscard]] bool ok() const { return !failed_; }
  [[nodiscard]] const Error& error() const { return error_; }
  [[nodiscard]] Error take_error() { return std::move(error_); }
  [[nodiscard]] std::size_t offset() const { return pos_; }
  [[nodiscard]] std::string_view text() const { return text_; }

 private:
  // Error recording; `k` is the length of the text prefix the position is counted in.
  bool record(Error::Kind kind, std::string message, std::size_t k);
  bool fail_syntax_at(std::size_t offending, std::string_view what);
  bool fail_eof(std::string_view what);  // "EOF while parsing {what}"
  bool open_level();
  void skip_ws();
  void skip_ws_run();
  bool consume_colon();
  bool prepare_value();  // sticky check, pending ':' and white space before a value
  bool scan_string(std::string_view& out, bool decode);
  bool scan_string_rest(std::string_view& out, bool decode, std::size_t i);
  bool decode_string_rest(std::string_view& out, std::size_t i);
  bool read_escape(std::size_t i, std::uint32_t& cp, std::size_t& end);
  bool read_hex4(std::size_t at, std::uint32_t& cp);
  bool scan_number(Number& out);
  bool scan_number_text(Number* out);  // nullptr: syntax and range check only
  bool scan_literal(std::string_view word);
  bool read_value_at(Value& out);
  template <class Make>
  bool build_value(Make&& make);  // defined and used in reader.cpp only
  bool build_object(Object& out);  // at '{'
  bool build_array(Array& out);    // at '['
  bool skip_any();
  bool skip_key();
  bool describe_and_consume(std::string& found);

  // Objects are built once all their members are read and their keys sorted, so that each member
  // is constructed once, in its final place, instead of being moved into order (see build_object).
  // Until then a member is kept as the bytes and numbers it will be made of.
  struct Piece {  // bytes of text_, or of arena_ (decoded keys and strings)
    std::size_t at = 0;
    std::size_t size = 0;
    bool in_arena = false;
  };
  struct PendingMember {
    std::uint64_t head = 0;  // of the key: see json/key_order.hpp
    Piece key;
    Value::Kind kind = Value::Kind::kNull;
    Piece string;             // kString
    std::uint64_t bits = 0;   // kBool, the numbers (doubles bit-cast), containers' index in built_
  };
  Piece keep(std::string_view bytes);
  [[nodiscard]] std::string_view bytes_of(const Piece& piece) const;
  bool read_pending(std::size_t at);
  void sort_pending(std::size_t base, std::uint32_t* order);

  std::string_view text_;
  std::size_t pos_ = 0;        // bytes consumed
  int levels_left_;
  int depth_;                  // the budget given, for the nesting message
  bool pending_colon_ = false; // a key was read; its ':' is consumed by the next value read
  bool first_ = false;         // a container was just opened: no ',' before its first element
  bool failed_ = false;
  Error error_;
  std::string scratch_;        // decoded strings that held escapes (its size is capacity, not length)
  std::string skip_stack_;     // closing brackets of the containers a skip is inside
  // Stacks of the objects being built (each object uses the part above where it started): their
  // members, decoded strings, and the arrays and objects that are values of those members.
  std::vector<PendingMember> pending_;
  std::string arena_;
  std::vector<Value> built_;
};

// Parses one whole JSON text into a Value (nothing but white space may follow).
[[nodiscard]] std::expected<Value, Error> parse(std::string_view text, int depth = kDefaultDepth);

// Splits a JSON text that must be one array into the exact byte ranges of its elements (first to
// last byte, views into `text`). The array takes one level; each element is checked for syntax at
// any depth and must be valid UTF-8. Errors are positioned in the whole text; a value that is not
// an array is the wrong-type error "expected a sequence".
[[nodiscard]] std::expected<std::vector<std::string_view>, Error> array_elements(std::string_view text);

// Splits a JSON text that must be one object into its members: each key (decoded) with the exact
// bytes of its value. Keys stay in text order, repeats included.
struct RawMember {
  std::string key;
  std::string_view value;
};
[[nodiscard]] std::expected<std::vector<RawMember>, Error> object_members(std::string_view text);

}  // namespace qb::json
