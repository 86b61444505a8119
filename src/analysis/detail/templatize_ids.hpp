#pragma once
// The two ways templatize_ids can run, for the test that holds them equal: the three fixed
// patterns, which handle any text, and the byte scan that replaces them for ASCII text (the usual
// path, URL, key or collection name), where Unicode digits and word boundaries reduce to ASCII ones.

#include <string>
#include <string_view>

namespace qb::analysis::detail {

[[nodiscard]] std::string templatize_ids_by_patterns(std::string_view text);
// Only for text without bytes above 0x7F.
[[nodiscard]] std::string templatize_ascii_ids(std::string_view text);

// Buffers that templatize_ids_into reuses from one call to the next, so that templating the keys
// and paths of a whole trace allocates only while they grow.
struct TemplatizeScratch {
  std::string uuids;
};
// templatize_ids(text) appended to `out`, which must not be one of the scratch buffers.
void templatize_ids_into(std::string_view text, std::string& out, TemplatizeScratch& scratch);

}  // namespace qb::analysis::detail
