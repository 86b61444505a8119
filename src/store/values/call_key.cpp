/*
 * Joins a call's identifying fields with bars and hashes them; another field, order or separator
 * would change the keys.
 */
#include "store/values/call_key.hpp"

#include "store/values/value_texts.hpp"

namespace qb::store {

std::string call_key(const analysis::Call& call) {
  std::string joined;
  if (call.family == analysis::kFamilySql) {
    joined.reserve(call.target.size() + call.template_.size() + 1);
    joined += call.target;
    joined += '|';
    joined += call.template_;
  } else {
    // The 16 covers four bars and a via of up to 12 characters; a longer one just makes the string
    // grow.
    joined.reserve(call.system.size() + call.target.size() + call.op.size() + call.template_.size() + 16);
    joined += call.system;
    joined += '|';
    joined += call.target;
    joined += '|';
    joined += call.op;
    joined += '|';
    joined += call.template_;
    joined += '|';
    if (call.via) joined += *call.via;
  }
  return short_hash(joined);
}

}  // namespace qb::store
