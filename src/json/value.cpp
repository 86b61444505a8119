#include "json/value.hpp"

// Objects are sorted vectors: lookups are binary searches over the key bytes. std::string compares
// through char_traits<char>, i.e. memcmp, so the order is that of unsigned bytes.

#include <algorithm>
#include <limits>

namespace qb::json {

namespace {

template <class Members>
auto lower_bound_key(Members& members, std::string_view key) {
  return std::lower_bound(members.begin(), members.end(), key,
                          [](const Object::Member& m, std::string_view k) { return std::string_view(m.first) < k; });
}

}  // namespace

const Value* Object::find(std::string_view key) const {
  const auto it = lower_bound_key(members_, key);
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

Value* Object::find(std::string_view key) {
  const auto it = lower_bound_key(members_, key);
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

Value& Object::set(std::string key, Value value) {
  auto it = lower_bound_key(members_, key);
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
    return it->second;
  }
  return members_.insert(it, Member(std::move(key), std::move(value)))->second;
}

bool Object::erase(std::string_view key) {
  const auto it = lower_bound_key(members_, key);
  if (it == members_.end() || it->first != key) return false;
  members_.erase(it);
  return true;
}

Object Object::from_unsorted(std::vector<Member> members) {
  const auto by_key = [](const Member& a, const Member& b) { return a.first < b.first; };
  // Stable, so repeats of a key stay in text order and the last of each run is the later value.
  // Objects are mostly small and often written sorted already: check, then insertion-sort small ones.
  if (!std::is_sorted(members.begin(), members.end(), by_key)) {
    if (members.size() <= 16) {
      for (auto it = members.begin() + 1; it != members.end(); ++it) {
        if (!by_key(*it, *(it - 1))) continue;
        Member m = std::move(*it);
        auto hole = it;
        do {
          *hole = std::move(*(hole - 1));
          --hole;
        } while (hole != members.begin() && by_key(m, *(hole - 1)));
        *hole = std::move(m);
      }
    } else {
      std::stable_sort(members.begin(), members.end(), by_key);
    }
  }
  // Drop repeats in place, keeping each key's last value.
  std::size_t kept = 0;
  for (std::size_t r = 0; r < members.size(); ++r) {
    if (kept > 0 && members[kept - 1].first == members[r].first) {
      members[kept - 1].second = std::move(members[r].second);
    } else {
      if (kept != r) members[kept] = std::move(members[r]);
      ++kept;
    }
  }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
  Object object;
  object.members_ = std::move(members);
  return object;
}

std::optional<std::int64_t> Value::as_int64() const {
  if (const auto* i = as_signed()) return *i;
  if (const auto* u = as_unsigned(); u && *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(*u);
  }
  return std::nullopt;
}

std::optional<double> Value::as_f64() const {
  if (const auto* d = as_double()) return *d;
  if (const auto* i = as_signed()) return static_cast<double>(*i);
  if (const auto* u = as_unsigned()) return static_cast<double>(*u);
  return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
  const Object* o = as_object();
  return o ? o->find(key) : nullptr;
}

Value* Value::find(std::string_view key) {
  Object* o = as_object();
  return o ? o->find(key) : nullptr;
}

}  // namespace qb::json
