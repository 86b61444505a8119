#pragma once
// Whether a JSON text is already what the agent's compact writer makes of it. The OpenTelemetry
// mapping must hand on the whole document written compact with sorted keys; the OTLP receiver
// writes its documents that way, so a document that passes this check can keep every byte but the
// spans it maps instead of being parsed and written again.
//
// "Compact form" means exactly json::append_compact(parse(text)): no white space outside strings;
// object keys strictly increasing in byte order (so no repeats); strings in valid UTF-8 with only
// the writer's escapes (\" \\ \b \t \n \f \r, \u00xx lowercase for the other bytes below 0x20);
// integers in plain decimal within 64 bits (no '+', no leading zero, no "-0"); doubles in the
// writer's shortest spelling. Keys holding any escape are refused (they would need decoding to
// compare), as is nesting deeper than kMaxCompactDepth: the caller then takes the slow path.
//
// Pure functions; any thread.

#include <cstddef>
#include <string_view>

namespace qb::analysis::otel {

// Far below the JSON reader's budget of 128, so that a text passing here always parses.
inline constexpr int kMaxCompactDepth = 100;

// Position just past the value that starts at `pos` when that value is in compact form, with
// `depth` containers already open around it; std::string_view::npos otherwise (also for any text
// that is not JSON, or ends early).
[[nodiscard]] std::size_t compact_value_end(std::string_view text, std::size_t pos, int depth = 0);

// Position just past the string whose opening quote is at `pos`, when it is in compact form
// (as above); npos otherwise.
[[nodiscard]] std::size_t compact_string_end(std::string_view text, std::size_t pos);

// A key at `pos` in compact form without escapes, so that its bytes are its decoded bytes: `key`
// gets them, and the position returned is past the ':' that follows it. npos otherwise.
[[nodiscard]] std::size_t compact_key_end(std::string_view text, std::size_t pos, std::string_view& key);

// Whether the whole text is one value in compact form.
[[nodiscard]] bool is_compact_form(std::string_view text);

}  // namespace qb::analysis::otel
