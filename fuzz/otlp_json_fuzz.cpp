// Any text as the body of an OTLP/JSON export (or, when its first byte says so, a gzip body):
// decoding gives spans or one of the error answers, never a crash; the spans, assembled and
// flushed, give documents that the JSON parser reads back.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/reader.hpp"
#include "otlp/assemble/span_assembler.hpp"
#include "otlp/decode/decode_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono_literals;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  qb::otlp::RequestHeaders headers{std::nullopt, "application/json"};
  if (!body.empty() && body.front() == '\x1f') headers.content_encoding = "gzip";  // gzip's first byte
  qb::otlp::SpanCollector spans;
  if (auto read = qb::otlp::decode_request(headers, body, spans); !read) {
    const std::string& text = read.error().text;
    if (!text.starts_with("JSON: ") && !text.starts_with("gzip: ") && text != qb::otlp::kBodyTooLargeText) {
      __builtin_trap();
    }
    return 0;
  }
  qb::otlp::SpanAssembler assembler;
  const auto t0 = qb::otlp::Instant{} + 1h;
  assembler.ingest(std::move(spans).finish(), t0);
  for (const std::string& array : assembler.drain_documents(t0 + 30s).arrays) {
    if (!qb::json::parse(array)) __builtin_trap();
  }
  return 0;
}
