#pragma once
// The one procedure by which every typed record of the wire format (Trace, Span, Log, Link, Issue,
// Hello, Thresholds) is read, driven by the record's field table, over either of two sources:
//
//   TextSource  - a json::Reader over JSON text: positions, syntax checks, nesting budget, duplicate
//                 keys refused before their second value is read, unknown values skipped unbuilt;
//   ValueSource - an already parsed json::Value that the reader takes apart (texts, lists and maps
//                 are moved out): no positions, keys met once each in sorted order.
//
// A record type R plugs in through RecordTraits<R>:
//   static constexpr std::string_view kName;            // "a Trace": in wrong-type and wrong-length errors
//   static constexpr std::array<FieldSpec, N> kFields;  // declaration order = array order
//   template <class Src> static bool read(Src&, typename Src::Slot, R&, int field);
// `read` is a switch over the field index, so no per-field indirection is paid; R's default member
// initialisers are the defaults, so a field left unread already holds its default.
//
// Only protocol/*.cpp include this header.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace qb::protocol::detail {

struct FieldSpec {
  std::string_view key;
  bool required;       // object form: a missing key is an error; else the default (or absent) holds
  bool array_default;  // array form: the position may be missing past the array's end
};

template <class R>
struct RecordTraits;

// Index of `key` in the record's table, or -1 for a key the record does not know. Exact bytes,
// case-sensitive. Unrolled over the table so that each comparison has a constant length, which
// the compiler turns into a couple of word compares instead of a memcmp call.
template <class T, std::size_t... I>
[[nodiscard]] inline int find_field(std::string_view key, std::index_sequence<I...>) {
  int found = -1;
  (void)((key.size() == T::kFields[I].key.size() &&
                  std::memcmp(key.data(), T::kFields[I].key.data(), T::kFields[I].key.size()) == 0
              ? (found = static_cast<int>(I), true)
              : false) ||
         ...);
  return found;
}

template <class T>
[[nodiscard]] inline int find_field(std::string_view key) {
  return find_field<T>(key, std::make_index_sequence<T::kFields.size()>{});
}

inline std::string missing_field_message(std::string_view key) { return fmt::format("missing field `{}`", key); }
inline std::string duplicate_field_message(std::string_view key) { return fmt::format("duplicate field `{}`", key); }
inline std::string wrong_length_message(std::size_t length, std::string_view record, std::size_t fields) {
  return fmt::format("invalid length {}, expected {} of {} fields", length, record, fields);
}

enum class Shape : std::uint8_t { kObject, kArray, kFailed };

// ---------------------------------------------------------------------------------------------
// JSON text through json::Reader. The reader's position is the slot: every read takes the next value.
class TextSource {
 public:
  struct Slot {};
  struct Compound {};

  explicit TextSource(json::Reader& reader) : r_(reader) {}

  [[nodiscard]] bool ok() const { return r_.ok(); }

  Shape open_record(Slot, Compound&, std::string_view expected) {
    switch (r_.peek()) {
      case json::Token::kObject:
        return r_.begin_object() ? Shape::kObject : Shape::kFailed;
      case json::Token::kArray:
        return r_.begin_array() ? Shape::kArray : Shape::kFailed;
      default:
        r_.fail_wrong_type(expected);  // for no value at all, the reader's syntax error
        return Shape::kFailed;
    }
  }
  // Object form: the next member's key; false after the closing brace or on error.
  bool next_member(Compound&, std::string_view& key, Slot&) { return r_.next_member(key); }
  bool skip_member(Slot) { return r_.skip_value(); }
  // Array form: whether element `index` follows; false after the closing bracket or on error.
  bool next_element(Compound&, std::size_t, Slot&) { return r_.next_element(); }
  // After the last field of the array form the array must close. An element more is refused with
  // the array's full length; the rest is still checked for syntax so the count is true.
  bool close_array(Compound&, std::size_t fields, std::string_view record) {
    if (!r_.next_element()) return r_.ok();
    std::size_t length = fields + 1;
    if (!r_.skip_value()) return false;
    while (r_.next_element()) {
      if (!r_.skip_value()) return false;
      ++length;
    }
    if (!r_.ok()) return false;
    return r_.fail(json::Error::Kind::kWrongLength, wrong_length_message(length, record, fields));
  }

  bool missing(std::string_view key) { return r_.fail(json::Error::Kind::kMissingField, missing_field_message(key)); }
  bool duplicate(std::string_view key) {
    return r_.fail(json::Error::Kind::kDuplicateField, duplicate_field_message(key));
  }
  bool wrong_length(std::size_t length, std::string_view record, std::size_t fields) {
    return r_.fail(json::Error::Kind::kWrongLength, wrong_length_message(length, record, fields));
  }

  // Field kinds.
  bool text(Slot, std::string& out) { return r_.read_string(out); }
  bool opt_text(Slot, std::optional<std::string>& out) {
    if (r_.read_null_if_present()) {
      out.reset();
      return true;
    }
    return r_.read_string(out.emplace());
  }
  bool i64(Slot, std::int64_t& out) { return r_.read_i64(out); }
  bool u64(Slot, std::uint64_t& out) { return r_.read_u64(out); }
  bool opt_i64(Slot, std::optional<std::int64_t>& out) {
    if (r_.read_null_if_present()) {
      out.reset();
      return true;
    }
    return r_.read_i64(out.emplace());
  }
  bool any(Slot, json::Value& out) { return r_.read_value(out); }
  bool attrs(Slot, json::Object& out) { return r_.read_object(out); }
  // A list whose elements are read by read_element(Slot, Element&).
  template <class T, class F>
  bool list(Slot, std::vector<T>& out, F&& read_element) {
    if (r_.peek() != json::Token::kArray) return r_.fail_wrong_type("a sequence");
    if (!r_.begin_array()) return false;
    while (r_.next_element()) {
      if (!read_element(Slot{}, out.emplace_back())) return false;
    }
    return r_.ok();
  }

 private:
  json::Reader& r_;
};

// ---------------------------------------------------------------------------------------------
// An already parsed value, taken apart as it is read.
class ValueSource {
 public:
  using Slot = json::Value*;
  struct Compound {
    json::Object* object = nullptr;
    json::Object::iterator it;
    json::Array* array = nullptr;
  };

  [[nodiscard]] bool ok() const { return !error_.has_value(); }
  [[nodiscard]] json::Error take_error() { return std::move(*error_); }

  Shape open_record(Slot v, Compound& c, std::string_view expected) {
    if (json::Object* o = v->as_object()) {
      c.object = o;
      c.it = o->begin();
      return Shape::kObject;
    }
    if (json::Array* a = v->as_array()) {
      c.array = a;
      return Shape::kArray;
    }
    wrong_type(*v, expected);
    return Shape::kFailed;
  }
  bool next_member(Compound& c, std::string_view& key, Slot& value) {
    if (c.it == c.object->end()) return false;
    key = c.it->first;
    value = &c.it->second;
    ++c.it;
    return true;
  }
  bool skip_member(Slot) { return true; }
  bool next_element(Compound& c, std::size_t index, Slot& value) {
    if (index >= c.array->size()) return false;
    value = &(*c.array)[index];
    return true;
  }
  bool close_array(Compound& c, std::size_t fields, std::string_view record) {
    if (c.array->size() <= fields) return true;
    return wrong_length(c.array->size(), record, fields);
  }

  bool missing(std::string_view key) { return fail(json::Error::Kind::kMissingField, missing_field_message(key)); }
  // Parsed objects hold each key once; kept for the shared procedure.
  bool duplicate(std::string_view key) {
    return fail(json::Error::Kind::kDuplicateField, duplicate_field_message(key));
  }
  bool wrong_length(std::size_t length, std::string_view record, std::size_t fields) {
    return fail(json::Error::Kind::kWrongLength, wrong_length_message(length, record, fields));
  }

  bool text(Slot v, std::string& out) {
    if (std::string* s = v->as_string()) {
      out = std::move(*s);
      return true;
    }
    return wrong_type(*v, "a string");
  }
  bool opt_text(Slot v, std::optional<std::string>& out) {
    if (v->is_null()) {
      out.reset();
      return true;
    }
    return text(v, out.emplace());
  }
  bool i64(Slot v, std::int64_t& out) {
    if (const std::int64_t* i = v->as_signed()) {
      out = *i;
      return true;
    }
    if (const std::uint64_t* u = v->as_unsigned()) {
      if (*u > static_cast<std::uint64_t>(INT64_MAX)) {
        return fail(json::Error::Kind::kOutOfRange,
                    fmt::format("invalid value: integer `{}`, expected a signed 64-bit integer", *u));
      }
      out = static_cast<std::int64_t>(*u);
      return true;
    }
    return wrong_type(*v, "a signed 64-bit integer");
  }
  bool any(Slot v, json::Value& out) {
    out = std::move(*v);
    return true;
  }
  bool attrs(Slot v, json::Object& out) {
    if (json::Object* o = v->as_object()) {
      out = std::move(*o);
      return true;
    }
    return wrong_type(*v, "a map");
  }
  template <class T, class F>
  bool list(Slot v, std::vector<T>& out, F&& read_element) {
    json::Array* a = v->as_array();
    if (a == nullptr) return wrong_type(*v, "a sequence");
    out.reserve(a->size());
    for (json::Value& element : *a) {
      if (!read_element(&element, out.emplace_back())) return false;
    }
    return true;
  }

 private:
  bool fail(json::Error::Kind kind, std::string message) {
    if (!error_) error_ = json::Error{kind, std::move(message), 0, 0};
    return false;
  }
  bool wrong_type(const json::Value& found, std::string_view expected) {
    return fail(json::Error::Kind::kWrongType, fmt::format("invalid type: {}, expected {}", describe(found), expected));
  }
  // The found value in the words the text reader uses.
  static std::string describe(const json::Value& v) {
    switch (v.kind()) {
      case json::Value::Kind::kNull:
        return "null";
      case json::Value::Kind::kBool:
        return fmt::format("boolean `{}`", *v.as_bool());
      case json::Value::Kind::kUnsigned:
        return fmt::format("integer `{}`", *v.as_unsigned());
      case json::Value::Kind::kSigned:
        return fmt::format("integer `{}`", *v.as_signed());
      case json::Value::Kind::kDouble:
        return fmt::format("floating-point number `{}`", json::double_text(*v.as_double()));
      case json::Value::Kind::kString: {
        std::string quoted;
        json::append_string(quoted, *v.as_string());
        return "string " + quoted;
      }
      case json::Value::Kind::kArray:
        return "sequence";
      case json::Value::Kind::kObject:
        return "map";
    }
    return "a value";
  }

  std::optional<json::Error> error_;
};

// ---------------------------------------------------------------------------------------------
// The procedure itself.

template <class Src, class R>
bool read_record(Src& src, typename Src::Slot at, R& rec) {
  using T = RecordTraits<R>;
  constexpr std::size_t n = T::kFields.size();
  static_assert(n <= 32, "seen-set is one 32-bit word");
  typename Src::Compound c;
  switch (src.open_record(at, c, T::kName)) {
    case Shape::kObject: {
      std::uint32_t seen = 0;
      std::string_view key;
      typename Src::Slot value{};
      while (src.next_member(c, key, value)) {
        const int field = find_field<T>(key);
        if (field < 0) {
          if (!src.skip_member(value)) return false;
          continue;
        }
        const std::uint32_t bit = std::uint32_t{1} << field;
        // Refused before the second value is read, whatever the two values are.
        if (seen & bit) [[unlikely]] return src.duplicate(T::kFields[field].key);
        seen |= bit;
        if (!T::read(src, value, rec, field)) return false;
      }
      if (!src.ok()) return false;
      // Missing fields are named in declaration order, at the closing brace.
      for (std::size_t i = 0; i < n; ++i) {
        if (T::kFields[i].required && !(seen & (std::uint32_t{1} << i))) [[unlikely]] {
          return src.missing(T::kFields[i].key);
        }
      }
      return true;
    }
    case Shape::kArray: {
      typename Src::Slot value{};
      for (std::size_t i = 0; i < n; ++i) {
        if (src.next_element(c, i, value)) {
          if (!T::read(src, value, rec, static_cast<int>(i))) return false;
          continue;
        }
        if (!src.ok()) return false;
        // The array has ended: every later position takes its default, or the length is wrong.
        // The length named is the position that had none.
        for (std::size_t j = i; j < n; ++j) {
          if (!T::kFields[j].array_default) [[unlikely]] return src.wrong_length(j, T::kName, n);
        }
        return true;
      }
      return src.close_array(c, n, T::kName);
    }
    case Shape::kFailed:
      return false;
  }
  return false;
}

}  // namespace qb::protocol::detail
