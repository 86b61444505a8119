#pragma once
// The sweep task: every 500 ms it drains the span assembler and hands the documents of the traces
// that are complete to the trace sink as one batch, like a frame of an SDK connection. Their
// exporters were answered 200 already, so a batch the writer queue has no room for is kept and
// offered again at the next ticks (SweepBacklog), never dropped. After a burst has been drained it
// also gives the freed heap back to the system (TrimSchedule).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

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

// The batches a sweep drained and the writer queue had no room for, oldest first, with the budget
// shares of the requests whose spans they hold. While it holds any, the sweep drains nothing more
// (what it would drain waits in the assembler) and the budget, when given, is paused: new requests
// wait and are answered 503 with Retry-After, so that no export is answered 200 that the queue
// might not take, and the memory held stays what the budget granted. Used by the sweep alone.
class SweepBacklog {
 public:
  explicit SweepBacklog(std::shared_ptr<IntakeBudget> budget = nullptr) : budget_(std::move(budget)) {}
  SweepBacklog(const SweepBacklog&) = delete;
  SweepBacklog& operator=(const SweepBacklog&) = delete;
  ~SweepBacklog();  // a sweep that ends no longer keeps the budget paused

  [[nodiscard]] bool empty() const { return batches_.empty(); }
  [[nodiscard]] std::size_t batches() const { return batches_.size(); }

  // Offers the kept batches, oldest first, until the sink refuses one; true when none is left.
  bool offer_kept(protocol::TraceSink& sink, SweepCounts* counts);
  // Offers the payloads in order (empty: nothing kept) and keeps, with the drain's `leases`, those
  // from the first that the sink refuses; the leases go once all are taken.
  void offer(protocol::TraceSink& sink, std::vector<std::string> payloads, std::vector<IntakeBudget::Lease> leases,
             SweepCounts* counts);

 private:
  void pause(bool paused);

  std::shared_ptr<IntakeBudget> budget_;
  std::deque<protocol::Batch> batches_;
  std::vector<IntakeBudget::Lease> leases_;
};

// One tick: first offers what the backlog keeps; once that is all taken, drains the assembler under
// its lock (with the clock read there), then, outside it, offers the documents to the sink, as many
// batches as the drain's arrays (one unless they pass kBatchBytes: a large sweep in pieces keeps the
// writer's parse of each small), keeping in the backlog those the sink has no room for. Returns
// false, draining nothing, when the lock is poisoned. `counts`, when given, says what the tick let
// go of.
bool sweep_once(protocol::TraceSink& sink, LockedAssembler& assembler, const MonotonicClock& now,
                SweepBacklog& backlog, SweepCounts* counts = nullptr);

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
// `budget`, when given, is paused while the sweep keeps batches (SweepBacklog).
boost::asio::awaitable<void> sweep(std::shared_ptr<protocol::TraceSink> sink, std::shared_ptr<LockedAssembler> assembler,
                                   MonotonicClock now, std::shared_ptr<IntakeBudget> budget = nullptr);

}  // namespace qb::otlp
