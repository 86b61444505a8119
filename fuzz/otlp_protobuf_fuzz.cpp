// Any bytes as an OTLP protobuf export request: decoding gives a request or an error, never a
// crash; a decoded request encodes and decodes back to itself; and its spans, assembled and
// flushed, give documents that write out as JSON the parser reads back.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "otlp/assemble/span_assembler.hpp"
#include "otlp/decode/protobuf.hpp"
#include "otlp/testing/protobuf_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono_literals;
  auto request = qb::otlp::decode_export_request(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!request) {
    if (request.error().text().empty()) __builtin_trap();
    return 0;
  }
  // Compared by their encodings: a double attribute may be a NaN, which equals nothing, itself
  // included, so the records' own == cannot tell a faithful round trip from a lossy one.
  const std::string encoded = qb::otlp::testing::encode(*request);
  auto again = qb::otlp::decode_export_request(encoded);
  if (!again || qb::otlp::testing::encode(*again) != encoded) __builtin_trap();

  qb::otlp::SpanAssembler assembler;
  const auto t0 = qb::otlp::Instant{} + 1h;
  assembler.ingest(std::move(request->resource_spans), t0);
  for (const qb::json::Value& document : assembler.drain(t0 + 30s)) {
    if (!qb::json::parse(qb::json::to_compact(document))) __builtin_trap();
  }
  (void)assembler.drain(t0 + 90s);
  if (assembler.span_count() != 0) __builtin_trap();  // every flushed trace is forgotten
  return 0;
}
