#pragma once
// The id that call lists group by and trace searches link with: 16 hexadecimal digits.

#include <string>

#include "analysis/call.hpp"

namespace qb::store {

// SQL calls: short_hash of "target|template", so the calls of one statement fingerprint share a key
// whatever system they were classified under. Every other family: short_hash of
// "system|target|op|template|via" (via empty when the call has none).
[[nodiscard]] std::string call_key(const analysis::Call& call);

}  // namespace qb::store
