#pragma once
// The console task of an agent started with --serve: the console's HTTP server on the bound
// listener, with its JSON API over the store.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/blocking_job.hpp"
#include "protocol/activity_tracker.hpp"
#include "store/read/store_reader.hpp"

namespace qb::console {

// Serves the console on the bound listener until the task is cancelled (the agent's orderly stop)
// or the runtime goes; store reads run on `pool`. When serving ends by itself with an error, writes
// "quillbrook-agent: console stopped: {}" to standard error and ends; the agent goes on without it.
// While the listener is on a loopback address, requests must name a loopback host (403 otherwise).
boost::asio::awaitable<void> console_task(boost::asio::ip::tcp::acceptor listener, store::StoreReader reader,
                                          protocol::ActivityTracker tracker, http::BlockingExecutor pool);

}  // namespace qb::console
