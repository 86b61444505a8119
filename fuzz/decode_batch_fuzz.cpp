// Any frame payload an SDK can send goes the writer thread's way: decoding gives traces or an
// error, never a crash; a decoded trace's text is exactly the bytes it was cut from; the analysis
// of every decoded trace finishes, and the text it leaves (issues inserted, OpenTelemetry spans
// mapped) is still a trace document. Where the OpenTelemetry mapping takes its fast way (splicing
// mapped spans into a compact document), it must give exactly what the full rewrite gives.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "analysis/analyze.hpp"
#include "analysis/otel/span_splice.hpp"
#include "analysis/otel/whole_rewrite.hpp"
#include "protocol/decode_batch.hpp"
#include "protocol/trace_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto traces = qb::protocol::decode_batch(payload);
  if (!traces) return 0;
  qb::protocol::Thresholds thresholds;
  thresholds.n_plus_one = 2;  // low limits let small inputs reach the rules' issue paths
  thresholds.slow_sql_ms = 0;
  thresholds.large_result_rows = 1;
  for (auto& received : *traces) {
    if (payload.find(received.json) == std::string_view::npos) __builtin_trap();
    qb::protocol::ReceivedTrace spliced = received;
    if (qb::analysis::otel::splice_mapped_spans(spliced)) {
      qb::protocol::ReceivedTrace rewritten = received;
      qb::analysis::otel::rewrite_whole_document(rewritten);
      if (spliced.json != rewritten.json || !(spliced.trace == rewritten.trace)) __builtin_trap();
    }
    qb::analysis::analyze_trace(received, thresholds);
    if (!qb::protocol::trace_from_slice(received.json)) __builtin_trap();
  }
  return 0;
}
