#pragma once
// The OTLP server task: the OTLP endpoint served on its listener until the task is aborted.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "protocol/activity_tracker.hpp"
#include "protocol/batch.hpp"

namespace qb::cli {

// Serves the OTLP endpoint on the bound listener. When serving ends by itself with an error the
// task just ends: nobody reads its result and nothing is printed (OTLP is an extra; SDKs go on).
boost::asio::awaitable<void> run_otlp_task(boost::asio::ip::tcp::acceptor listener,
                                           std::shared_ptr<protocol::TraceSink> sink,
                                           protocol::ActivityTracker tracker);

}  // namespace qb::cli
