#pragma once
// For the console's tests: one request through a handler, run to its end on an I/O context of the
// test's own (the handler's read jobs run on whatever pool it was built with).

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>

#include "http/server.hpp"

namespace qb::console::test {

inline http::Response answer_now(const http::Handler& handler, http::Request request) {
  boost::asio::io_context io;
  std::optional<http::Response> out;
  boost::asio::co_spawn(io, handler.answer(std::move(request)), [&](std::exception_ptr e, http::Response res) {
    if (!e) out = std::move(res);
  });
  io.run();
  EXPECT_TRUE(out.has_value()) << "the handler threw";
  return out.value_or(http::Response{});
}

}  // namespace qb::console::test
