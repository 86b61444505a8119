#pragma once
// MCP over a pair of file descriptors (standard input and output): the initialize handshake, then
// one request task per request on the runtime, answered concurrently and in any order, each
// response written whole as one line by a serialised writer.
//
//   handshake  the first message must be an initialize request; it is answered with the server
//              information. Anything else first, or the end of input before it, fails the handshake.
//   serving    requests as handle_mcp_request answers them; notifications/cancelled drops the
//              answer of a running request (its tool job still runs to its end); responses and other
//              notifications are ignored; a line that is no JSON gets -32700 and one that is no
//              message -32600, and serving goes on.
//   the end    at the end of input, once every running request has ended (and so its tool job):
//              success. A cancelled wait_for_trace thus keeps the process up to its time-out.

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "mcp/server/tool_server.hpp"

namespace qb::mcp {

// Lines longer than this are skipped and answered -32700: the longest sensible request (a 10 MB
// search text) fits many times over.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;

// Serves MCP on `in_fd` and `out_fd` until the end of input. Request tasks run on `io` (which must
// be running on other threads); tool calls on a blocking pool of this call's own. The error is for
// a failed handshake: one line, for "quillbrook-agent mcp: {}".
[[nodiscard]] std::expected<void, std::string> serve_mcp(std::shared_ptr<const ToolServer> server, int in_fd,
                                                         int out_fd, boost::asio::any_io_executor io);

}  // namespace qb::mcp
