#pragma once
// The endpoints of issues' traces gathered in C++, range by range, as SQLite's
//   SELECT DISTINCT method, route ... ORDER BY 1, 2
// gives them for all of an issue's traces at once: each pair of stored values once, in SQLite's
// order.
//
// The values are kept as SQLite stores them, not as their labels: two routes that differ only in
// bytes that are not UTF-8 are two endpoints to SQLite, though each label shows U+FFFD in their
// place, and SQLite orders texts by their bytes. The columns' TEXT affinity stores any number as
// text, so a value is NULL, a text or a blob; SQLite orders NULL first, then texts, then blobs, and
// a text and a blob of the same bytes are not the same value.
//
// The table numbers the distinct pairs of all the issues read; each issue keeps the numbers of its
// own (IssueEndpoints), a few bits however many traces it has.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qb::store::detail {

// One stored value of a method or route column.
struct EndpointValue {
  enum class Kind : unsigned char { kNull, kText, kBlob };  // in SQLite's order
  Kind kind = Kind::kNull;
  std::string_view bytes;  // of a text or blob

  // From SQLite's type of the value (SQLITE_NULL, SQLITE_BLOB; any other as text) and its bytes.
  [[nodiscard]] static EndpointValue of(int sqlite_type, std::string_view bytes);
  auto operator<=>(const EndpointValue&) const = default;
};

// The numbers of the pairs one issue's traces have.
class IssueEndpoints {
 public:
  void add(std::size_t number) {
    if (number >= has_.size()) has_.resize(number + 1);
    has_[number] = true;
  }
  [[nodiscard]] bool has(std::size_t number) const { return number < has_.size() && has_[number]; }

 private:
  std::vector<bool> has_;
};

class EndpointTable {
 public:
  // The number of the pair: the same for the same stored values, a new one for a pair not seen.
  // The bytes are copied when the pair is new.
  [[nodiscard]] std::size_t number(EndpointValue method, EndpointValue route);

  // The labels "{method} {route}" of the issue's pairs in SQLite's order of method and then route:
  // a NULL is "None", a text or blob its bytes with what is not UTF-8 made U+FFFD (as query_rows
  // reads them).
  [[nodiscard]] std::vector<std::string> labels(const IssueEndpoints& issue) const;

 private:
  struct Stored {
    EndpointValue::Kind kind = EndpointValue::Kind::kNull;
    std::string bytes;
  };
  using Pair = std::pair<Stored, Stored>;
  using View = std::pair<EndpointValue, EndpointValue>;
  struct Less {
    using is_transparent = void;
    static View view(const Pair& pair) {
      return {{pair.first.kind, pair.first.bytes}, {pair.second.kind, pair.second.bytes}};
    }
    static const View& view(const View& pair) { return pair; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return view(a) < view(b);
    }
  };

  std::map<Pair, std::size_t, Less> numbers_;  // in SQLite's order
};

}  // namespace qb::store::detail
