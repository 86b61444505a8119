#pragma once
// The attributes of a mapped span as the mapping decides them, in its own order. json::Object
// keeps its members sorted, so each set() there moves every member after the new one; a mapped
// span sets a dozen keys in no particular order, two hundred spans a trace. The builder appends
// instead and sorts once, when the span is done.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace qb::analysis::otel {

// Not thread-safe; one per span being mapped.
class AttrsBuilder {
 public:
  AttrsBuilder() { members_.reserve(kTypicalMembers); }

  // Sets `key` to `value`; setting a key again replaces its value, as json::Object::set does.
  void set(std::string_view key, json::Value value) { members_.emplace_back(std::string(key), std::move(value)); }
  [[nodiscard]] bool contains(std::string_view key) const;
  // The object that the same sets on an empty json::Object would have made.
  [[nodiscard]] json::Object take() && { return json::Object::from_unsorted(std::move(members_)); }

 private:
  // Room for what the richest conventions set (an SQL span with parameters and a server).
  static constexpr std::size_t kTypicalMembers = 16;
  std::vector<json::Object::Member> members_;
};

}  // namespace qb::analysis::otel
