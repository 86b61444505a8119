#pragma once
// The OTLP endpoint's coroutine run to its answer on the calling thread, for tests that post a
// request without a server around it.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <utility>

#include "otlp/intake/handle_traces.hpp"

namespace qb::otlp::testing {

// The state needs a budget. The request's share outlives the context (the assembler keeps it until
// the next drain), which is as the endpoint leaves it too.
inline http::Response take_now(OtlpState state, http::Request request) {
  boost::asio::io_context io;
  auto answer = boost::asio::co_spawn(io, take_traces(std::move(state), std::move(request)), boost::asio::use_future);
  io.run();
  return answer.get();
}

}  // namespace qb::otlp::testing
