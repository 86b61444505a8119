#include "sender/cloud_sender.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include "sender/detail/sender_loop.hpp"

namespace qb::sender {
namespace {

// Linux keeps 15 bytes of a thread's name; the rest of "quillbrook-sender" is cut there.
constexpr std::string_view kThreadName = "quillbrook-sender";
constexpr std::size_t kThreadNameBytes = 15;

constexpr std::string_view kBehindWarning = "quillbrook-agent: cloud sending is behind: traces are being dropped\n";

// Named from the starting thread, so the name is there as soon as start_sender returns.
void name_thread(std::thread& thread) {
  const std::string name(kThreadName.substr(0, kThreadNameBytes));
  pthread_setname_np(thread.native_handle(), name.c_str());  // a courtesy to debuggers: failure is harmless
}

}  // namespace

CloudSender::CloudSender(QueueEnd queue, std::shared_ptr<detail::SharedEnds> shared, std::thread thread,
                         std::future<SenderCounts> counts)
    : queue_(std::move(queue)), shared_(std::move(shared)), thread_(std::move(thread)), counts_(std::move(counts)) {}

CloudSender::CloudSender(CloudSender&&) noexcept = default;

CloudSender& CloudSender::operator=(CloudSender&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) static_cast<void>(stop());
    queue_ = std::move(other.queue_);
    other.queue_.reset();
    shared_ = std::move(other.shared_);
    thread_ = std::move(other.thread_);
    counts_ = std::move(other.counts_);
  }
  return *this;
}

CloudSender::~CloudSender() {
  if (thread_.joinable()) static_cast<void>(stop());
}

SenderCounts CloudSender::stop() {
  detail::CloudMessage finish;
  static_cast<void>(queue_->send(finish));  // kClosed: the thread has ended already; join() still applies
  queue_.reset();
  thread_.join();
  try {
    return counts_.get();
  } catch (const std::exception&) {  // the thread died before it could count
    return {};
  }
}

std::expected<CloudSender, SenderError> start_sender(const SenderConfig& config,
                                                     const std::filesystem::path& spool_directory,
                                                     SenderOptions options) {
  auto spool = Spool::open(spool_directory, options.spool_limit);
  if (!spool) return std::unexpected(std::move(spool.error()));
  auto client = UploadClient::create(config.url, config.key, options.request_timeout);
  if (!client) return std::unexpected(std::move(client.error()));

  // A queue without room would refuse every trace; one slot keeps it a queue.
  auto [queue, receiver] = detail::CloudChannel::make(std::max<std::size_t>(options.queue_capacity, 1));
  auto shared = std::make_shared<detail::SharedEnds>(options.report);
  auto state = std::make_unique<detail::SenderState>(std::move(options), config.environment, std::move(*spool),
                                                     std::move(*client), shared);
  std::promise<SenderCounts> promise;
  std::future<SenderCounts> counts = promise.get_future();
  try {
    std::thread thread(
        [state = std::move(state), receiver = std::move(receiver), promise = std::move(promise)]() mutable {
          try {
            promise.set_value(detail::sender_loop(*state, std::move(receiver)));
          } catch (...) {  // the thread's edge: nothing may escape it
            promise.set_exception(std::current_exception());
          }
        });
    name_thread(thread);
    return CloudSender(std::move(queue), std::move(shared), std::move(thread), std::move(counts));
  } catch (const std::system_error& e) {
    return std::unexpected(
        SenderError{SenderError::Kind::kThread, std::string("can't start the sender thread: ") + e.what()});
  }
}

void submit_trace(CloudSender& sender, std::string text) {
  detail::CloudMessage message(std::move(text));
  if (sender.queue_->try_send(message) != base::SendStatus::kFull) return;  // kClosed: dropped silently
  detail::SharedEnds& shared = *sender.shared_;
  if (shared.dropped.fetch_add(1, std::memory_order_relaxed) == 0) shared.report(kBehindWarning);
}

SenderCounts stop_sender(CloudSender sender) { return sender.stop(); }

}  // namespace qb::sender
