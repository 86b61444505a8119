#pragma once
// POST /v1/traces: one OTLP export request, decoded and handed to the span assembler.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "http/server.hpp"
#include "otlp/assemble/span_assembler.hpp"
#include "otlp/decode/decode_request.hpp"
#include "otlp/intake/intake_budget.hpp"
#include "otlp/intake/locked_assembler.hpp"
#include "protocol/activity_tracker.hpp"

namespace qb::otlp {

// The monotonic clock that ingest and drain are given; tests pass their own.
using MonotonicClock = std::function<Instant()>;

// What every request of the endpoint shares. Copies share the assembler and the budget.
struct OtlpState {
  std::shared_ptr<LockedAssembler> assembler;
  protocol::ActivityTracker tracker;
  MonotonicClock now;
  std::shared_ptr<IntakeBudget> budget;  // required: take_traces waits on it
};

// The bytes that requests may hold together from their decoding until the sweep has drained what
// they filed. A 64 MiB protobuf body of small spans costs some 320 MiB by decoding_cost, so such
// bodies go one at a time, and the requests in decoding and the traces collecting between two
// sweeps then hold about what one of them does; the agent's other holders stay as they were (the
// bodies being read, the assembler's 400,000 flushed spans, the writer queue's 512 MiB), which is
// what keeps four parallel 64 MiB bodies under 1.5 GiB. Ordinary exporters' requests (a few MiB at
// most) go side by side, dozens at a time.
inline constexpr std::size_t kIntakeBudgetBytes = std::size_t{256} << 20;
// How long a request waits for its share before it is answered 503: a few decodes of 64 MiB
// bodies, and well inside the 10 s that exporters give a request by default.
inline constexpr std::chrono::milliseconds kIntakePatience{3000};
// What a 503 tells the exporter to wait: about one such decode.
inline constexpr std::string_view kRetryAfterSeconds = "1";
// The answer's text once the assembler failed part-way through an operation and was set aside.
inline constexpr std::string_view kNoLongerTaking =
    "the agent can no longer take OpenTelemetry traces after an internal failure: restart it";

// What a request costs the budget: its decoded spans as measured for bodies of small spans (about
// 4.2 times the protobuf bytes, 5 at the peak while the span vector grows; for OTLP/JSON the parsed
// document 4.4 times the text and the spans 1.3), plus the decompressed body of a gzip request,
// whose size is read from the gzip trailer (at most kMaxBodyBytes; a body that lies there is
// counted low, yet still bounded by the 64 MiB limit on what it may expand to).
[[nodiscard]] std::size_t decoding_cost(const RequestHeaders& headers, std::string_view body);

// Answers one request whose body was read whole (the server refuses bodies over the limit before
// this). Touches the tracker, then waits for the request's decoding_cost to be granted by the
// budget (without holding a thread), decodes, and ingests the spans under the lock (refusing them
// when the lock is poisoned). The grant is given back at once when the request fails, and
// otherwise by the sweep after its next drain, once the spans the request filed are documents
// handed on (or held as flushed, under the assembler's own bound). Answers: 400 text/plain with the
// decoding error ("gzip: ...", "JSON: ...", "protobuf: ..."); 413 with the body-limit text when
// gzip data expands past 64 MiB (nothing of it is taken); 503 with "Retry-After: 1" and a one-line
// text/plain reason when not granted within the budget's patience, the budget being full or paused
// while the writer queue has no room for the sweep's traces (nothing of the request taken:
// exporters send it again); 500 with kNoLongerTaking when the lock is poisoned (the spans are
// dropped, as every later request's will be until the agent restarts); otherwise 200, "{}" as application/json for a JSON request, an empty
// application/x-protobuf body for any other. Blocks only on the assembler's lock; any thread.
[[nodiscard]] boost::asio::awaitable<http::Response> take_traces(OtlpState state, http::Request request);

}  // namespace qb::otlp
