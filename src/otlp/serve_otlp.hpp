#pragma once
// The OTLP/HTTP trace endpoint that run_otlp_task serves on the OTLP listener.
//
// Until the OTLP receiver (protobuf and JSON decoding, span assembly, the sweep that hands complete
// traces to the sink) is built, this is the least endpoint the agent can run: POST /v1/traces is
// answered 200 with an empty body, so exporters pointed at the agent do not retry or fail, but
// nothing is handed on to the sink yet; other methods on that path get 405, other paths 404.
// Every request touches the activity tracker.

#include <memory>

#include "http/server.hpp"
#include "protocol/activity_tracker.hpp"
#include "protocol/batch.hpp"

namespace qb::otlp {

// The handler of the OTLP endpoint. The sink is where assembled traces will go; it is held, not
// yet used. Safe to call from any I/O thread.
[[nodiscard]] std::shared_ptr<const http::Handler> serve_otlp(std::shared_ptr<protocol::TraceSink> sink,
                                                              protocol::ActivityTracker tracker);

}  // namespace qb::otlp
