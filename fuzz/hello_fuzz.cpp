// Any handshake line: reading gives a Hello or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/hello.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)qb::protocol::read_hello(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
