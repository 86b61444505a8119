#pragma once
// Turning one batch's payload (a JSON array of trace documents) into received traces: each the
// typed Trace beside the exact bytes of its array element, so that the document's formatting, key
// order and unknown keys survive to the store.

#include <expected>
#include <string_view>
#include <vector>

#include "json/error.hpp"
#include "protocol/trace.hpp"

namespace qb::protocol {

// All or nothing. The whole payload is checked for syntax first (errors positioned in the payload),
// then each element is read as a trace on its own: nesting budget fresh at 128, errors positioned
// in the element's own text (its first byte is line 1 column 1). The first failing element's error
// is the result and nothing else is returned. Each element's bytes are copied once, into `json`,
// from its first byte to its last (no surrounding white space or commas).
[[nodiscard]] std::expected<std::vector<ReceivedTrace>, json::Error> decode_batch(std::string_view payload);

}  // namespace qb::protocol
