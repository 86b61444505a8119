#pragma once
// The untyped JSON value that the whole agent shares: attribute maps, error records, documents
// parsed for stripping, recording and the console's answers.
//
// Numbers keep the kind they were written as: a non-negative integer that fits is unsigned, a
// negative one that fits is signed, everything else (fraction, exponent, -0, beyond 64 bits) a
// double. Objects hold each key once, sorted by the key's bytes, so writing a value always gives
// sorted keys. Values are plain, copyable trees; nothing refers back to the text they came from.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qb::json {

class Value;
class Reader;
using Array = std::vector<Value>;

// Members sorted by key bytes (memcmp order), each key once. Small objects are the rule (span
// attributes), so a sorted vector beats a node map both in lookups and in allocations.
class Object {
 public:
  using Member = std::pair<std::string, Value>;
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object() = default;

  [[nodiscard]] const Value* find(std::string_view key) const;
  [[nodiscard]] Value* find(std::string_view key);
  [[nodiscard]] bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Inserts the member, or replaces the value of an existing key; returns the stored value.
  Value& set(std::string key, Value value);
  // Removes the key; returns whether it was there.
  bool erase(std::string_view key);
  // Removes every member for which remove(key, value) is true; the rest keep their order.
  template <class Pred>
  void erase_if(Pred remove);  // defined below Value, which must be complete for it

  // Builds an object from members in any order with repeated keys: the later value of a key wins.
  // This is how the parser fills objects.
  static Object from_unsorted(std::vector<Member> members);

  // Defined below Value: some standard libraries need the member type complete even here.
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] bool empty() const;
  iterator begin();
  iterator end();
  [[nodiscard]] const_iterator begin() const;
  [[nodiscard]] const_iterator end() const;

  friend bool operator==(const Object& a, const Object& b);

 private:
  friend class Reader;  // the parser hands over members already sorted, each key once

  std::vector<Member> members_;
};

class Value {
 public:
  enum class Kind : std::uint8_t { kNull, kBool, kUnsigned, kSigned, kDouble, kString, kArray, kObject };

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i) : v_(i) {}
  Value(std::uint64_t u) : v_(u) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(v_.index()); }
  [[nodiscard]] bool is_null() const { return kind() == Kind::kNull; }
  [[nodiscard]] bool is_number() const {
    return kind() == Kind::kUnsigned || kind() == Kind::kSigned || kind() == Kind::kDouble;
  }

  // Typed access: a pointer to the held alternative, or nullptr when the value is of another kind.
  [[nodiscard]] const bool* as_bool() const { return std::get_if<bool>(&v_); }
  [[nodiscard]] const std::uint64_t* as_unsigned() const { return std::get_if<std::uint64_t>(&v_); }
  [[nodiscard]] const std::int64_t* as_signed() const { return std::get_if<std::int64_t>(&v_); }
  [[nodiscard]] const double* as_double() const { return std::get_if<double>(&v_); }
  [[nodiscard]] const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  [[nodiscard]] std::string* as_string() { return std::get_if<std::string>(&v_); }
  [[nodiscard]] const Array* as_array() const { return std::get_if<Array>(&v_); }
  [[nodiscard]] Array* as_array() { return std::get_if<Array>(&v_); }
  [[nodiscard]] const Object* as_object() const { return std::get_if<Object>(&v_); }
  [[nodiscard]] Object* as_object() { return std::get_if<Object>(&v_); }

  // An integer of either kind that fits a signed 64-bit integer (doubles are not integers here).
  [[nodiscard]] std::optional<std::int64_t> as_int64() const;
  // Any number as a double (large integers round).
  [[nodiscard]] std::optional<double> as_f64() const;

  // Member of an object, or nullptr when this is not an object or lacks the key.
  [[nodiscard]] const Value* find(std::string_view key) const;
  [[nodiscard]] Value* find(std::string_view key);

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_{nullptr};
};

inline bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }

template <class Pred>
void Object::erase_if(Pred remove) {
  std::erase_if(members_, [&](const Member& m) { return remove(m.first, m.second); });
}

}  // namespace qb::json
