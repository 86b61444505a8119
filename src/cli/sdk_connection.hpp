#pragma once
// The agent's side of the SDK wire protocol. Per connection:
//
//   SDK -> agent   one JSON handshake line (a Hello), ended by "\n"
//   agent -> SDK   {"ok":true}\n, or {"error":"protocol 1 expected, got N","ok":false}\n and close
//   SDK -> agent   frames until it closes: a 4-byte big-endian length (at most 64 MiB), then that
//                  many bytes holding one JSON array of trace documents; no answer to a frame
//
// An SDK may send frames right behind its line without waiting for the answer: the line and the
// frames go through one read buffer, so nothing that arrives early is lost.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "cli/error_log.hpp"
#include "cli/io_error.hpp"
#include "cli/sdk_listener.hpp"
#include "protocol/activity_tracker.hpp"
#include "protocol/batch.hpp"
#include "protocol/hello.hpp"

namespace qb::cli {

inline constexpr std::uint32_t kMaxFrameBytes = 67'108'864;  // 64 MiB; one more is refused unread
inline constexpr std::size_t kReadBufferBytes = 8'192;
// A payload is read in pieces, its buffer growing as they arrive, so that a connection holds only
// about what it has received, not what its frame length announces. The first piece is this large
// and each later one as large as what has arrived, up to kReadChunkBytes: a sender that announces a
// large frame and stalls holds (and charges the frame budget with) 64 KiB, so even a thousand such
// connections cannot fill the budget that others need.
inline constexpr std::size_t kFirstReadBytes = 65'536;
inline constexpr std::size_t kReadChunkBytes = 1'048'576;
// A Hello is a few hundred bytes; without a bound, a peer that never sends "\n" could make the
// agent buffer until memory runs out.
inline constexpr std::size_t kMaxHelloLineBytes = 1'048'576;

// What one listener lets its connections hold together.
struct SdkLimits {
  // The bytes of the frames being read at once, counted as their buffers grow: without it, many
  // connections each sending most of a 64 MiB frame could take the agent past its memory and get it
  // killed with every queued trace. 256 MiB is four largest frames at once, while an SDK's frames
  // are usually kilobytes, so hundreds of busy connections never wait. A frame whose next bytes do
  // not fit waits (its sender is pushed back through the socket) until others finish; the frame that
  // began first among those unfinished always goes on, so frames never wait for each other forever.
  std::size_t frame_budget_bytes = 268'435'456;
  // Open connections. An SDK keeps one connection per application worker process, so a thousand is
  // far beyond what one machine's applications run, while it keeps a flood of connections from
  // taking every descriptor the agent has. At the cap the listener stops accepting until a connection ends: the kernel's backlog
  // holds the newcomers, and no SDK is disconnected (closing one would lose its traces).
  std::size_t max_connections = 1'024;
};

namespace detail {
class ListenerQuota;
}

using UnixStream = boost::asio::local::stream_protocol::socket;
using TcpStream = boost::asio::ip::tcp::socket;

// The answer line to a Hello, newline included.
[[nodiscard]] std::string handshake_answer(const protocol::Hello& hello);

// Accepts SDK connections for ever, one task per connection under `limits`, and returns only with
// the error that ended it. Errors of the moment or of one connection (out of descriptors or memory, a connection
// aborted before it was taken, no-delay refused on one TCP stream) are reported as one line, the
// stream (if any) closed, and accepting goes on, after a pause of 100 ms when resources ran out.
// Any other error ends the loop. TCP streams get Nagle's algorithm turned off.
[[nodiscard]] boost::asio::awaitable<IoError> accept_loop(SdkListener listener,
                                                          std::shared_ptr<protocol::TraceSink> sink,
                                                          protocol::ActivityTracker tracker, ErrorLog log = {},
                                                          SdkLimits limits = {});

// Counts the connection open on the tracker (it must already be counted in `quota`) and starts serve_connection on a strand of the
// stream's executor without waiting for it.
template <class Stream>
void spawn_connection(Stream stream, std::shared_ptr<protocol::TraceSink> sink, protocol::ActivityTracker tracker,
                      ErrorLog log, std::shared_ptr<detail::ListenerQuota> quota);

// Serves one SDK connection to its end: handshake, then every frame to the sink as a Batch with the
// Hello's max_traces and thresholds, touching the tracker per frame. Each frame's buffer is taken
// from the quota's budget as it grows, waiting on the connection's strand while it does not fit; the connection's place in the quota is given back at its end. A failure is reported as one
// "quillbrook-agent: connection closed: ..." line; ends at a frame boundary and refused handshakes
// are quiet. Always closes the stream, then counts the connection closed on the tracker (the count
// must have been raised by the caller, as spawn_connection does).
template <class Stream>
boost::asio::awaitable<void> serve_connection(Stream stream, std::shared_ptr<protocol::TraceSink> sink,
                                              protocol::ActivityTracker tracker, ErrorLog log,
                                              std::shared_ptr<detail::ListenerQuota> quota);

extern template void spawn_connection(UnixStream, std::shared_ptr<protocol::TraceSink>, protocol::ActivityTracker,
                                      ErrorLog, std::shared_ptr<detail::ListenerQuota>);
extern template void spawn_connection(TcpStream, std::shared_ptr<protocol::TraceSink>, protocol::ActivityTracker,
                                      ErrorLog, std::shared_ptr<detail::ListenerQuota>);
extern template boost::asio::awaitable<void> serve_connection(UnixStream, std::shared_ptr<protocol::TraceSink>,
                                                              protocol::ActivityTracker, ErrorLog,
                                                              std::shared_ptr<detail::ListenerQuota>);
extern template boost::asio::awaitable<void> serve_connection(TcpStream, std::shared_ptr<protocol::TraceSink>,
                                                              protocol::ActivityTracker, ErrorLog,
                                                              std::shared_ptr<detail::ListenerQuota>);

}  // namespace qb::cli
