#include "analysis/otel/attrs_builder.hpp"

#include <algorithm>

namespace qb::analysis::otel {

bool AttrsBuilder::contains(std::string_view key) const {
  return std::any_of(members_.begin(), members_.end(),
                     [&](const json::Object::Member& m) { return m.first == key; });
}

}  // namespace qb::analysis::otel
