// Any bytes as an OTLP protobuf export request: decoding gives a request or an error, never a
// crash; the receiver's own reading (span by span, as views into the bytes) agrees with decoding
// into records, error text included; a decoded request encodes, decodes and encodes again to the
// same bytes; and its spans, assembled and flushed, give the same documents whichever way they
// were read, which the JSON parser reads back.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "otlp/assemble/span_assembler.hpp"
#include "otlp/decode/decode_request.hpp"
#include "otlp/decode/protobuf.hpp"
#include "otlp/testing/protobuf_wire.hpp"

namespace {

// Every document of a drain 30 s on, and then whether a drain past the minute forgets them all.
std::string documents_of(qb::otlp::SpanAssembler& assembler) {
  using namespace std::chrono_literals;
  const auto t0 = qb::otlp::Instant{} + 1h;
  std::string out;
  for (const std::string& array : assembler.drain_documents(t0 + 30s).arrays) {
    if (!qb::json::parse(array)) __builtin_trap();
    out += array;
  }
  (void)assembler.drain(t0 + 90s);
  if (assembler.span_count() != 0) __builtin_trap();  // every flushed trace is forgotten
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono_literals;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto request = qb::otlp::decode_export_request(bytes);
  qb::otlp::SpanCollector spans;
  const auto read = qb::otlp::decode_request(qb::otlp::RequestHeaders{}, bytes, spans);
  if (!request) {
    if (request.error().text().empty()) __builtin_trap();
    if (read || read.error().text != "protobuf: " + request.error().text()) __builtin_trap();
    return 0;
  }
  if (!read) __builtin_trap();
  // Compared as bytes: a NaN double is not equal to itself as a record.
  const std::string encoded = qb::otlp::testing::encode(*request);
  auto again = qb::otlp::decode_export_request(encoded);
  if (!again || qb::otlp::testing::encode(*again) != encoded) __builtin_trap();

  const auto t0 = qb::otlp::Instant{} + 1h;
  qb::otlp::SpanAssembler from_views;
  from_views.ingest(std::move(spans).finish(), t0);
  qb::otlp::SpanAssembler from_records;
  from_records.ingest(request->resource_spans, t0);
  if (documents_of(from_views) != documents_of(from_records)) __builtin_trap();
  return 0;
}
