#pragma once
// POST /v1/traces: one OTLP export request, decoded and handed to the span assembler.

#include <chrono>
#include <functional>
#include <memory>

#include "http/server.hpp"
#include "otlp/assemble/span_assembler.hpp"
#include "otlp/intake/locked_assembler.hpp"
#include "protocol/activity_tracker.hpp"

namespace qb::otlp {

// The monotonic clock that ingest and drain are given; tests pass their own.
using MonotonicClock = std::function<Instant()>;

// What every request of the endpoint shares.
struct OtlpState {
  std::shared_ptr<LockedAssembler> assembler;
  protocol::ActivityTracker tracker;
  MonotonicClock now;
};

// Answers one request whose body was read whole (the server refuses bodies over the limit before
// this). Touches the tracker, decodes, and ingests the spans under the lock (discarding them when
// the lock is poisoned). Answers: 400 text/plain with the decoding error ("gzip: ...", "JSON: ...",
// "protobuf: ..."); 413 with the body-limit text when gzip data expands past 64 MiB (nothing of
// it is taken); otherwise 200, "{}" as application/json for a JSON request, an empty
// application/x-protobuf body for any other. Blocks only on the assembler's lock; any thread.
[[nodiscard]] http::Response handle_traces(OtlpState& state, const http::Request& request);

}  // namespace qb::otlp
