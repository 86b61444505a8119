#pragma once
// The sweep task: every 500 ms it drains the span assembler and hands the documents of the traces
// that are complete to the trace sink as one batch, like a frame of an SDK connection. After a
// burst has been drained it also gives the freed heap back to the system (TrimSchedule).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "otlp/intake/handle_traces.hpp"
#include "otlp/intake/locked_assembler.hpp"
#include "protocol/batch.hpp"

namespace qb::otlp {

inline constexpr std::chrono::milliseconds kSweepPeriod{500};

// A batch of a sweep: documents as the drain wrote them, one compact JSON array (keys sorted),
// taken over as the payload; the default thresholds, and no trace limit, so an OTLP batch never
// changes the store's.
[[nodiscard]] protocol::Batch build_otlp_batch(std::string payload);

// What one tick let go of.
struct SweepCounts {
  std::size_t document_bytes = 0;  // handed to the sink
  std::size_t spans_forgotten = 0;  // spans the drain stopped holding (flushed traces forgotten)
};

// One tick: drains the assembler under its lock (with the clock read there), then, outside it,
// hands the documents to the sink, as many batches as the drain's arrays (one unless they pass
// kBatchBytes: a large sweep in pieces keeps the writer's parse of each small). Returns false,
// doing nothing, when the lock is poisoned. `counts`, when given, says what the tick let go of.
bool sweep_once(protocol::TraceSink& sink, LockedAssembler& assembler, const MonotonicClock& now,
                SweepCounts* counts = nullptr);

// When the sweep gives freed heap back to the system. The allocator keeps what a burst freed (up to
// 4 MiB per arena on purpose, any free page between blocks still in use, and whatever one thread's
// arena freed, which the others do not reuse), so after a flood the agent would hold hundreds of
// MiB that it no longer uses, and during one it grows arena by arena. A trim walks the free blocks
// with each arena locked in turn, stalling the threads that allocate there (measured in the flood
// benchmark: 20 to 520 ms each, 13 trims for four 64 MiB bodies; a heap with a live block in every
// 50 can take far longer), so it comes only after a burst: at the first quiet tick (less than 1 MiB
// let go) once 64 MiB or more were let go since the last trim, and again 5 s and 30 s after that
// one, for what the writer thread frees once it has stored the burst's batches, which the sweep
// does not see.
class TrimSchedule {
 public:
  // About what a span held by the assembler costs (its record, text and map entries).
  static constexpr std::size_t kHeldSpanBytes = 512;
  static constexpr std::size_t kTrimAfterBytes = std::size_t{64} << 20;
  static constexpr std::size_t kQuietTickBytes = std::size_t{1} << 20;

  // Called once per tick with what the tick let go of; true when the sweep should trim now.
  [[nodiscard]] bool tick(const SweepCounts& counts);

 private:
  std::size_t freed_ = 0;  // estimated bytes let go of since the last trim
  std::uint64_t ticks_ = 0;
  std::uint64_t late_[2] = {0, 0};  // ticks of the later trims after the last one (0: none)
};

// The sweep task's body: a tick at once, then every 500 ms; ticks missed while behind fire back
// to back; a trim when TrimSchedule says so. Ends when it finds the lock poisoned, silently, or when
// cancelled. Its timer must run on a strand of its own (serve_otlp spawns it on one), as every
// timer of the agent: the runtime has many threads. Runs detached: the agent's orderly stop does
// not end it (batches handed on after the writer thread has gone are dropped by the sink).
boost::asio::awaitable<void> sweep(std::shared_ptr<protocol::TraceSink> sink, std::shared_ptr<LockedAssembler> assembler,
                                   MonotonicClock now);

}  // namespace qb::otlp
