#pragma once
// The span assembler: holds the decoded spans of each trace, per service, until the trace looks
// complete, then turns it into trace documents, one per local root.
//
// Exporters send a trace in pieces (many requests, many processes), so a trace is judged complete
// by time: at a drain, a collecting trace is flushed when
//   (a) no span came for 2 s and one of its spans has an entry span (server, consumer, no parent,
//       an all-zero parent or a remote parent) as its local root;
//   (b) more than 200,000 spans are held in all (flushed traces counted), which bounds memory;
//   (c) it was first seen 30 s ago or more.
// A flushed trace keeps its spans: one that arrives later joins them and the trace is flushed again
// with all of them, under the same document ids, so the store replaces the earlier documents. 60 s
// after its last span a flushed trace is forgotten; sooner, oldest first, while more than 400,000
// spans are held: without that bound a steady stream of spans would be held for a minute whatever
// its rate (gigabytes at a few hundred thousand spans a second). A late span of a trace forgotten
// early starts a document of its own instead of joining the earlier one.
//
//   collecting --flush (drain)--> flushed --span arrives (ingest)--> collecting
//                                 flushed --60 s after its last span (drain)--> forgotten
//
// Time is whatever monotonic instant the caller passes, so tests drive it by hand. No lock of its
// own: the intake holds one around every ingest and drain. Every cost is linear in the spans held,
// parent cycles and long parent chains included.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "json/value.hpp"
#include "otlp/assemble/build_trace.hpp"
#include "otlp/assemble/ids.hpp"
#include "otlp/assemble/span_collector.hpp"
#include "otlp/assemble/span_record.hpp"
#include "otlp/records.hpp"

namespace qb::otlp {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds kQuietTime{2};
inline constexpr std::chrono::seconds kMaxPendingAge{30};
inline constexpr std::chrono::seconds kForgetTime{60};
inline constexpr std::size_t kMaxHeldSpans = 200'000;
inline constexpr std::size_t kMaxRetainedSpans = 2 * kMaxHeldSpans;

// The spans of one trace id from one service.
struct PendingTrace {
  SpanMap spans;                     // never empty
  std::optional<Instant> first_seen;  // absent once flushed
  Instant last_seen;                 // of the latest span added
};

// The ancestor of `span_id` reached by following parents that are present in `spans` and not
// remote, at most as many steps as there are spans (a parent cycle ends wherever the walk stands
// then). `span_id` must be in `spans`; the result always is.
[[nodiscard]] std::uint64_t local_root(const SpanMap& spans, std::uint64_t span_id);

// local_root of every span at once, in time linear in the spans (a walk per span would be
// quadratic on long chains and cycles): pairs of (span id, its local root) in the map's order.
[[nodiscard]] std::vector<std::pair<std::uint64_t, std::uint64_t>> local_roots(const SpanMap& spans);

// The payloads of a drain's batches are closed once they hold this much: big enough that a batch
// costs the writer little beside its documents and that a large sweep stays far below the writer
// queue's 4,096 batches before its 512 MiB, small enough that the writer's parse of one stays small
// and that the allocator serves it from its heap, where freed memory can be used again (the agent
// maps blocks of 4 MiB and more afresh, a page fault per 4 KiB at every sweep).
inline constexpr std::size_t kBatchBytes = 1 << 20;

// The documents of one drain as compact JSON arrays, the payloads of the sweep's batches, in order:
// each about kBatchBytes (at most that and one document more; a document is never cut), the last
// smaller. None when nothing was due.
struct DrainedDocuments {
  std::vector<std::string> arrays;
  std::size_t count = 0;  // documents in all
};

class SpanAssembler {
 public:
  // `retained_spans`: the bound on spans held after a drain (tests pass a small one).
  explicit SpanAssembler(std::size_t retained_spans = kMaxRetainedSpans) : retained_spans_(retained_spans) {}

  // Adds every span of the request (those with a 16-byte trace id and an 8-byte span id: the
  // collector dropped the others) to the pending trace of its trace id and service ("service.name"
  // of its resource when a text, else "unknown_service"). A span id already held is replaced by
  // the later copy. Never fails.
  void ingest(DecodedSpans request, Instant now);
  // The same for a request read into records.
  void ingest(const std::vector<ResourceSpans>& request, Instant now);

  // Flushes the collecting traces that are due (see above) and returns their documents, in no
  // particular order, as compact JSON arrays; then forgets the flushed traces whose last span is
  // 60 s old, and more of them, oldest first, while more spans than the bound are held. Never
  // fails.
  [[nodiscard]] DrainedDocuments drain_documents(Instant now);
  // The same documents as JSON values.
  [[nodiscard]] std::vector<json::Value> drain(Instant now);

  // Spans held, flushed traces included.
  [[nodiscard]] std::size_t span_count() const { return span_count_; }
  // The pending trace of a key, or nullptr.
  [[nodiscard]] const PendingTrace* find(Uint128 trace_id, std::string_view service) const;
  [[nodiscard]] std::size_t pending_count() const { return pending_.size(); }

 private:
  struct Key {
    Uint128 trace_id;
    std::string service;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const;
  };

  // Writes the documents of one pending trace: `spans` are its spans in map order, `roots` the
  // index in `spans` of each one's local root. `bytes_left`: about how much the drain still writes.
  void flush(Uint128 trace_id, std::span<const GroupSpan> spans, std::span<const std::uint32_t> roots,
             DrainedDocuments& documents, std::size_t& bytes_left);
  void forget_oldest_flushed();

  std::unordered_map<Key, PendingTrace, KeyHash> pending_;
  DocumentScratch scratch_;  // reused by every document of every drain

  std::size_t retained_spans_;
  std::size_t span_count_ = 0;
};

}  // namespace qb::otlp
