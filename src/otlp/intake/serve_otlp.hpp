#pragma once
// The OTLP/HTTP trace endpoint: what the agent's OTLP server task serves on the OTLP listener.
//
// serve_otlp only builds: an empty span assembler behind its lock, the sweep task (started on a
// strand of the executor and left to run detached), the budget of requests in decoding, and the
// router for the server, which the server task serves until it is aborted. The router takes POST
// /v1/traces (take_traces); another method there gets 405 with "Allow: POST", any other path 404,
// both with an empty body and without touching the activity tracker. Bodies are limited to 64 MiB
// on every path: a larger one gets 413 "Failed to buffer the request body: length limit exceeded"
// before anything else happens.

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "http/server.hpp"
#include "otlp/intake/handle_traces.hpp"
#include "protocol/activity_tracker.hpp"
#include "protocol/batch.hpp"

namespace qb::otlp {

struct OtlpRouter {
  std::shared_ptr<const http::Handler> handler;
  http::ServerLimits limits;
};

// `now` is the monotonic clock of the assembler (tests pass a fake one; the sweep's timer is real).
// `budget`: what requests in decoding may hold together (IntakeBudget); absent, kIntakeBudgetBytes
// with kIntakePatience (tests pass a small one).
[[nodiscard]] OtlpRouter serve_otlp(std::shared_ptr<protocol::TraceSink> sink, protocol::ActivityTracker tracker,
                                    const boost::asio::any_io_executor& executor,
                                    MonotonicClock now = std::chrono::steady_clock::now,
                                    std::shared_ptr<IntakeBudget> budget = nullptr);

}  // namespace qb::otlp
