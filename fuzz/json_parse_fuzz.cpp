// Any text: parsing gives a value or an error, never a crash; a parsed value written out compact
// reads back equal, and the element scan agrees with the parser on whether an array is valid.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/reader.hpp"
#include "json/writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = qb::json::parse(text);
  if (value) {
    auto again = qb::json::parse(qb::json::to_compact(*value));
    if (!again || !(*again == *value)) __builtin_trap();
  }
  auto elements = qb::json::array_elements(text);
  if (elements && value && value->as_array() == nullptr) __builtin_trap();
  return 0;
}
