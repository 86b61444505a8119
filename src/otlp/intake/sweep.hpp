#pragma once
// The sweep task: every 500 ms it drains the span assembler and hands the documents of the traces
// that are complete to the trace sink as one batch, like a frame of an SDK connection.

#include <boost/asio/awaitable.hpp>

#include <chrono>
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

// One tick: drains the assembler under its lock (with the clock read there), then, outside it,
// hands the documents to the sink, as many batches as the drain's arrays (one unless they pass
// kBatchBytes: a large sweep in pieces keeps the writer's parse of each small). Returns false,
// doing nothing, when the lock is poisoned.
bool sweep_once(protocol::TraceSink& sink, LockedAssembler& assembler, const MonotonicClock& now);

// The sweep task's body: a tick at once, then every 500 ms; ticks missed while behind fire back
// to back. Ends when it finds the lock poisoned, silently, or when cancelled. Runs detached: the
// agent's orderly stop does not end it (batches handed on after the writer thread has gone are
// dropped by the sink).
boost::asio::awaitable<void> sweep(std::shared_ptr<protocol::TraceSink> sink, std::shared_ptr<LockedAssembler> assembler,
                                   MonotonicClock now);

}  // namespace qb::otlp
