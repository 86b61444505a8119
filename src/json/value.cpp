#include "json/value.hpp"

// Objects are sorted vectors: lookups are binary searches over the key bytes. std::string compares
// through char_traits<char>, i.e. memcmp, so the order is that of unsigned bytes.

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "json/key_order.hpp"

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

// Members are 72-byte (string, Value) pairs whose moves go through the variant, so they are not
// what gets shuffled while sorting: a permutation of indices is sorted instead (comparing the keys
// in place), and then each member moves at most once, straight to its final slot. Objects that
// arrive sorted (most machine-written ones) cost n-1 key comparisons and no move at all.
Object Object::from_unsorted(std::vector<Member> members) {
  const std::size_t n = members.size();
  const auto key = [&](std::uint32_t i) { return std::string_view(members[i].first); };

  // Stable order of indices by key: repeats of a key stay in text order, so the last of each run
  // is the later value. Insertion sort for the small maps that are the rule; it also tells
  // whether any key repeats, since a repeat always ends up compared with its equal neighbour.
  std::array<std::uint32_t, 32> small;
  std::vector<std::uint32_t> large;
  std::uint32_t* order = small.data();
  if (n > small.size()) {
    large.resize(n);
    order = large.data();
  }
  for (std::uint32_t i = 0; i < n; ++i) order[i] = i;
  bool repeats = false;
  if (n <= small.size()) {
    std::array<std::uint64_t, 32> head;  // see key_order.hpp
    for (std::uint32_t i = 0; i < n; ++i) head[i] = detail::key_head(key(i));
    const auto compare = [&](std::uint32_t a, std::uint32_t b) {
      return detail::compare_keys(head[a], key(a), head[b], key(b));
    };
    for (std::size_t i = 1; i < n; ++i) {
      const std::uint32_t moving = order[i];
      std::size_t hole = i;
      for (; hole > 0; --hole) {
        const int c = compare(order[hole - 1], moving);
        if (c <= 0) {
          repeats |= c == 0;
          break;
        }
        order[hole] = order[hole - 1];
      }
      order[hole] = moving;
    }
  } else {
    std::stable_sort(order, order + n, [&](std::uint32_t a, std::uint32_t b) { return key(a) < key(b); });
    for (std::size_t i = 1; i < n && !repeats; ++i) repeats = key(order[i - 1]) == key(order[i]);
  }

  // Apply the permutation in place, one cycle at a time: slot k receives members[order[k]].
  // A finished slot is marked by order[k] == k.
  for (std::uint32_t k = 0; k < n; ++k) {
    if (order[k] == k) continue;
    Member carried = std::move(members[k]);
    std::uint32_t slot = k;
    while (order[slot] != k) {
      const std::uint32_t from = order[slot];
      members[slot] = std::move(members[from]);
      order[slot] = slot;
      slot = from;
    }
    members[slot] = std::move(carried);
    order[slot] = slot;
  }

  if (repeats) {
    // Drop repeats in place, keeping each key's last value.
    std::size_t kept = 0;
    for (std::size_t r = 0; r < n; ++r) {
      if (kept > 0 && members[kept - 1].first == members[r].first) {
        members[kept - 1].second = std::move(members[r].second);
      } else {
        if (kept != r) members[kept] = std::move(members[r]);
        ++kept;
      }
    }
    members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
  }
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
