#pragma once
// Integers written as text in OpenTelemetry attributes and URLs ("8080", "-1", "+3"): an optional
// sign, then ASCII digits only, within the signed 64-bit range. No spaces, no fraction, nothing after.

#include <cstdint>
#include <optional>
#include <string_view>

namespace qb::analysis::otel {

[[nodiscard]] std::optional<std::int64_t> parse_int64(std::string_view text);

}  // namespace qb::analysis::otel
