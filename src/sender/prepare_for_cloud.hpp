#pragma once
// Turning one analysed trace text into the document the cloud receives: labelled with the
// deployment environment and stripped of values that must not leave the machine.

#include <optional>
#include <string_view>

#include "json/value.hpp"

namespace qb::sender {

// Parses the text (objects with sorted keys) and returns the document ready for a cloud batch:
// - `attrs` is added as an empty object when the document has none;
// - when `attrs` is an object whose "deployment.environment.name" is absent or null, that key is
//   set to `environment`; any other present value stays, and an `attrs` that is not an object
//   (null included) is left alone;
// - sensitive values are stripped (protocol::strip_values).
// Returns nothing when the text is not valid JSON or not an object; the caller skips the trace.
[[nodiscard]] std::optional<json::Value> prepare_for_cloud(std::string_view text, std::string_view environment);

}  // namespace qb::sender
