#pragma once
// The console task of an agent started with --serve.
//
// Until the console server (UI files and JSON API over the store) is built, this is the least
// console the agent can run: it listens, touches the activity tracker on every request, so that a
// console in use keeps an --idle-exit agent alive, and answers every request 404. The store reader
// is taken now so that the agent's start-up stays as it will be.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "protocol/activity_tracker.hpp"
#include "store/read/store_reader.hpp"

namespace qb::console {

// Serves the console on the bound listener until the task is cancelled (the agent's orderly stop)
// or the runtime goes. When serving ends by itself with an error, writes
// "quillbrook-agent: console stopped: {}" to standard error and ends; the agent goes on without it.
boost::asio::awaitable<void> console_task(boost::asio::ip::tcp::acceptor listener, store::StoreReader reader,
                                          protocol::ActivityTracker tracker);

}  // namespace qb::console
