// Any frame payload an SDK can send: decoding must give traces or an error, never a crash, and a
// decoded trace's text must be exactly the bytes it was cut from.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/decode_batch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto traces = qb::protocol::decode_batch(payload);
  if (!traces) return 0;
  for (const auto& received : *traces) {
    if (payload.find(received.json) == std::string_view::npos) __builtin_trap();
  }
  return 0;
}
