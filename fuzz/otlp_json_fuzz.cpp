// Any text as the body of an OTLP/JSON export (or, when its first byte says so, a gzip body):
// decoding gives spans or one of the error answers, never a crash; the spans, assembled and
// flushed, give documents that write out as JSON the parser reads back.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "otlp/assemble/span_assembler.hpp"
#include "otlp/decode/decode_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono_literals;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  qb::otlp::RequestHeaders headers{std::nullopt, "application/json"};
  if (!body.empty() && body.front() == '\x1f') headers.content_encoding = "gzip";  // gzip's first byte
  auto spans = qb::otlp::decode_request(headers, body);
  if (!spans) {
    const std::string& text = spans.error().text;
    if (!text.starts_with("JSON: ") && !text.starts_with("gzip: ") && text != qb::otlp::kBodyTooLargeText) {
      __builtin_trap();
    }
    return 0;
  }
  qb::otlp::SpanAssembler assembler;
  const auto t0 = qb::otlp::Instant{} + 1h;
  assembler.ingest(std::move(*spans), t0);
  for (const qb::json::Value& document : assembler.drain(t0 + 30s)) {
    if (!qb::json::parse(qb::json::to_compact(document))) __builtin_trap();
  }
  return 0;
}
