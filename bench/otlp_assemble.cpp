// Throughput of the OTLP receiver's own work on protobuf export requests of 1,000 spans (50
// traces of 20 spans): decoding, ingest into the span assembler, and the drain that builds the
// trace documents, as the endpoint and the sweep do it, up to the payloads of the batches that the
// sweep hands to the trace sink (documents are written as that JSON text from the start). The
// baseline, measured in the same run on the same bytes, is a plain protobuf wire scan: every key,
// varint and length read and every nested message entered, nothing built. Targets: at least
// 200,000 spans/s, and at least 0.3 of the scan. Rates count the thread's CPU time, so that other
// work on a shared machine does not lower them.
//
// Usage: bench_otlp_assemble [seconds per side, default 2]

#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/heap_tuning.hpp"
#include "bench/otlp_traces.hpp"
#include "otlp/assemble/span_assembler.hpp"
#include "otlp/decode/decode_request.hpp"
#include "otlp/intake/sweep.hpp"
#include "otlp/testing/protobuf_wire.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int kRequests = 20;
constexpr int kTracesPerRequest = 50;
constexpr int kSpansPerTrace = 20;
constexpr int kSpansPerRequest = kTracesPerRequest * kSpansPerTrace;

// The wire scan: which fields of which message are messages themselves (the rest is skipped by its
// framing), the same subset of the trace messages that the decoder keeps.
enum Message { kRequest, kResourceSpans, kResource, kScopeSpans, kScope, kSpan, kEvent, kStatus, kKeyValue, kAnyValue, kArray, kList, kNone };
Message child(Message m, std::uint64_t field) {
  switch (m) {
    case kRequest: return field == 1 ? kResourceSpans : kNone;
    case kResourceSpans: return field == 1 ? kResource : field == 2 ? kScopeSpans : kNone;
    case kResource: return field == 1 ? kKeyValue : kNone;
    case kScopeSpans: return field == 1 ? kScope : field == 2 ? kSpan : kNone;
    case kSpan: return field == 9 ? kKeyValue : field == 11 ? kEvent : field == 15 ? kStatus : kNone;
    case kEvent: return field == 3 ? kKeyValue : kNone;
    case kKeyValue: return field == 2 ? kAnyValue : kNone;
    case kAnyValue: return field == 5 ? kArray : field == 6 ? kList : kNone;
    case kArray: return field == 1 ? kAnyValue : kNone;
    case kList: return field == 1 ? kKeyValue : kNone;
    default: return kNone;
  }
}

std::uint64_t varint(const unsigned char*& p) {
  std::uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const unsigned char b = *p++;
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) return v;
  }
}

// Returns the number of fields read, so that the scan cannot be optimised away.
std::uint64_t scan(const unsigned char* p, const unsigned char* end, Message m) {
  std::uint64_t fields = 0;
  while (p < end) {
    const std::uint64_t key = varint(p);
    ++fields;
    switch (key & 7) {
      case 0: (void)varint(p); break;
      case 1: p += 8; break;
      case 5: p += 4; break;
      case 2: {
        const std::uint64_t len = varint(p);
        const Message inner = child(m, key >> 3);
        if (inner != kNone) fields += scan(p, p + len, inner);
        p += len;
        break;
      }
      default: std::abort();  // the benchmark's requests have no groups
    }
  }
  return fields;
}

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

template <class Work>
double spans_per_second(double seconds, Work work) {
  std::uint64_t spans = 0;
  const double start = cpu_seconds();
  while (cpu_seconds() - start < seconds) spans += work();
  return static_cast<double>(spans) / (cpu_seconds() - start);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  qb::base::keep_freed_heap_for_reuse();  // as the agent runs
  qb::bench::OtlpTraceBuilder builder;
  std::vector<std::string> requests;
  std::size_t bytes = 0;
  for (int r = 0; r < kRequests; ++r) {
    requests.push_back(qb::otlp::testing::encode(builder.request(r * kTracesPerRequest, kTracesPerRequest, kSpansPerTrace)));
    bytes += requests.back().size();
  }

  std::uint64_t sink = 0;
  const double scan_rate = spans_per_second(seconds, [&] {
    for (const std::string& r : requests) {
      const auto* p = reinterpret_cast<const unsigned char*>(r.data());
      sink += scan(p, p + r.size(), kRequest);
    }
    return std::uint64_t{kRequests} * kSpansPerRequest;
  });

  // The receiver: every request decoded and ingested, then one drain two quiet seconds later that
  // flushes them all into the sweep's batches (dropped at once here; the agent's writer frees them
  // when it has stored them); the next round comes a minute on, so that its drain forgets the last
  // one's.
  std::size_t batch_bytes = 0;
  std::size_t batches = 0;
  const double receive_rate = [&] {
    qb::otlp::SpanAssembler assembler;
    auto now = qb::otlp::Instant{} + 1h;
    return spans_per_second(seconds, [&] {
      for (const std::string& r : requests) {
        qb::otlp::SpanCollector spans;
        if (!qb::otlp::decode_request(qb::otlp::RequestHeaders{}, r, spans)) std::abort();
        assembler.ingest(std::move(spans).finish(), now);
      }
      auto documents = assembler.drain_documents(now + 2s);
      if (documents.count != std::size_t{kRequests} * kTracesPerRequest) std::abort();
      batch_bytes = 0;
      batches = documents.arrays.size();
      for (std::string& array : documents.arrays) {
        batch_bytes += qb::otlp::build_otlp_batch(std::move(array)).payload.size();
      }
      now += 64s;
      return std::uint64_t{kRequests} * kSpansPerRequest;
    });
  }();

  fmt::print("{} requests of {} spans ({:.1f} MB of protobuf; {:.1f} MB of documents in {} batches)\n", kRequests,
             kSpansPerRequest, bytes / 1e6, batch_bytes / 1e6, batches);
  fmt::print("protobuf wire scan (baseline):                      {:>10.0f} spans/s\n", scan_rate);
  fmt::print("decode + ingest + drain into the batches' payloads: {:>10.0f} spans/s, ratio {:.2f} of the scan "
             "(targets >= 200000 spans/s, >= 0.3)\n",
             receive_rate, receive_rate / scan_rate);
  if (sink == 42) fmt::print(" ");
  return 0;
}
