#pragma once
// The accept loop over any acceptor type, so that a test can put a failing accept in front of a
// real one. Included by sdk_connection.cpp and its test only.

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <type_traits>

#include "cli/detail/listener_quota.hpp"
#include "cli/sdk_connection.hpp"

namespace qb::cli::detail {

inline bool resources_ran_out(const boost::system::error_code& ec) {
  namespace asio = boost::asio;
  return ec == asio::error::no_descriptors ||
         ec == boost::system::error_code(ENFILE, boost::system::system_category()) ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// Errors that belong to this moment or to one connection: accepting the next one may work. Any
// other error means the listener itself is broken.
inline bool transient_accept_error(const boost::system::error_code& ec) {
  return resources_ran_out(ec) || ec == boost::asio::error::connection_aborted ||
         ec == boost::system::error_code(EPERM, boost::system::system_category()) ||
         ec == boost::system::error_code(EPROTO, boost::system::system_category());
}

template <class Acceptor>
boost::asio::awaitable<IoError> accept_connections(Acceptor acceptor, std::shared_ptr<protocol::TraceSink> sink,
                                                   protocol::ActivityTracker tracker, ErrorLog log,
                                                   SdkLimits limits = {}) {
  namespace asio = boost::asio;
  constexpr auto as_values = asio::as_tuple(asio::use_awaitable);
  const auto quota = std::make_shared<ListenerQuota>(limits);
  for (;;) {
    // At the cap, newcomers wait in the kernel's backlog until a connection ends. Polled: an ending
    // connection runs on its own strand, and a short wait costs nothing while the cap is reached.
    while (!quota->try_open()) {
      asio::steady_timer full(acceptor.get_executor(), std::chrono::milliseconds(10));
      co_await full.async_wait(as_values);
    }
    auto [ec, stream] = co_await acceptor.async_accept(as_values);
    if (ec) {
      quota->close();
      if (!transient_accept_error(ec)) co_return io_error(ec);
      log.line(fmt::format("quillbrook-agent: can't accept an SDK connection: {}", io_error(ec).message));
      if (resources_ran_out(ec)) {
        // Give the connections that hold descriptors or memory a moment to let go, instead of
        // spinning on a listener that stays readable.
        asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
        co_await pause.async_wait(as_values);
      }
      continue;
    }
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(stream)>, TcpStream>) {
      // Small frames must not wait for the peer's acknowledgements.
      stream.set_option(asio::ip::tcp::no_delay(true), ec);
      if (ec) {
        log.line(fmt::format("quillbrook-agent: can't turn off Nagle's algorithm on an SDK connection: {}",
                             io_error(ec).message));
        boost::system::error_code ignored;
        stream.close(ignored);
        quota->close();
        continue;
      }
    }
    spawn_connection(std::move(stream), sink, tracker, log, quota);
  }
}

}  // namespace qb::cli::detail
