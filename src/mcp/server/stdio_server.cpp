#include "mcp/server/stdio_server.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "base/write_line.hpp"
#include "http/blocking_job.hpp"
#include "json/writer.hpp"
#include "mcp/server/jsonrpc.hpp"
#include "mcp/server/line_reader.hpp"
#include "mcp/server/request_handler.hpp"
#include "mcp/server/server_info.hpp"

namespace qb::mcp {
namespace {

// Tool calls hold a pool thread for their whole run, wait_for_trace up to two minutes: enough
// threads that a client's few waits leave room for its other calls.
constexpr unsigned kToolThreads = 16;

bool blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

// The requests in flight and the one writer of the output. Responses are written under the lock,
// so that lines of different requests never interleave and a cancellation either comes before the
// response (which is then dropped) or after it (and changes nothing).
class Session {
 public:
  explicit Session(int out_fd) : out_fd_(out_fd) {}

  void write(const json::Value& id, const RpcReply& reply) {
    std::lock_guard lock(mutex_);
    base::write_line(out_fd_, response_text(id, reply));
  }

  void started(const std::string& key) {
    std::lock_guard lock(mutex_);
    ++running_[key].count;
    ++total_;
  }

  void cancel(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (auto it = running_.find(key); it != running_.end()) it->second.cancelled = true;
  }

  void finished(const std::string& key, const json::Value& id, const RpcReply& reply) {
    std::lock_guard lock(mutex_);
    auto it = running_.find(key);
    if (!it->second.cancelled) base::write_line(out_fd_, response_text(id, reply));
    if (--it->second.count == 0) running_.erase(it);
    if (--total_ == 0) idle_.notify_all();
  }

  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return total_ == 0; });
  }

 private:
  struct Running {
    int count = 0;  // a client may reuse an id while its first request runs
    bool cancelled = false;
  };
  int out_fd_;
  std::mutex mutex_;  // guards running_, total_ and the output
  std::condition_variable idle_;
  std::map<std::string, Running> running_;  // by the id's JSON text
  std::size_t total_ = 0;
};

// The handshake's message: an initialize request, or why not.
std::expected<RpcMessage, std::string> initialize_request(LineReader& input) {
  std::string line;
  for (;;) {
    const LineReader::Status status = input.next(line);
    if (status == LineReader::Status::kEnd) return std::unexpected(std::string("the input ended before initialize"));
    if (status == LineReader::Status::kTooLong) {
      return std::unexpected(fmt::format("expected an initialize request, got a line over {} bytes", kMaxMessageBytes));
    }
    if (!blank(line)) break;
  }
  auto message = read_message(line);
  if (!message) return std::unexpected(fmt::format("expected an initialize request: {}", message.error().error.message));
  if (message->kind != RpcMessage::Kind::kRequest || message->method != "initialize") {
    const std::string got = message->kind == RpcMessage::Kind::kResponse ? "a response"
                            : message->kind == RpcMessage::Kind::kNotification
                                ? fmt::format("the notification {}", message->method)
                                : message->method;
    return std::unexpected(fmt::format("expected an initialize request, got {}", got));
  }
  return std::move(*message);
}

}  // namespace

std::expected<void, std::string> serve_mcp(std::shared_ptr<const ToolServer> server, int in_fd, int out_fd,
                                           boost::asio::any_io_executor io) {
  LineReader input(in_fd, kMaxMessageBytes);
  auto session = std::make_shared<Session>(out_fd);
  auto initialize = initialize_request(input);
  if (!initialize) return std::unexpected(std::move(initialize.error()));
  session->write(initialize->id, initialize_result(initialize->params));

  boost::asio::thread_pool pool(kToolThreads);
  const McpContext context{std::move(server), pool.get_executor()};
  std::string line;
  for (;;) {
    const LineReader::Status status = input.next(line);
    if (status == LineReader::Status::kEnd) break;
    if (status == LineReader::Status::kTooLong) {
      session->write(nullptr, std::unexpected(RpcError{kParseError, fmt::format("a message over {} bytes",
                                                                                kMaxMessageBytes)}));
      continue;
    }
    if (blank(line)) continue;
    auto message = read_message(line);
    if (!message) {
      session->write(message.error().id, std::unexpected(std::move(message.error().error)));
      continue;
    }
    if (message->kind == RpcMessage::Kind::kNotification) {
      if (message->method == "notifications/cancelled") {
        if (const json::Value* id = message->params.find("requestId")) session->cancel(json::to_compact(*id));
      }
      continue;
    }
    if (message->kind != RpcMessage::Kind::kRequest) continue;

    std::string key = json::to_compact(message->id);
    session->started(key);
    boost::asio::co_spawn(
        io, handle_mcp_request(context, std::move(message->method), std::move(message->params)),
        [session, key = std::move(key), id = std::move(message->id)](std::exception_ptr e, RpcReply reply) {
          if (e) reply = std::unexpected(RpcError{kInternalError, http::job_failure(e).message});
          session->finished(key, id, reply);
        });
  }
  // Every request answers (or is dropped) before the service ends, and the tool jobs end with them.
  session->wait_idle();
  pool.join();
  return {};
}

}  // namespace qb::mcp
