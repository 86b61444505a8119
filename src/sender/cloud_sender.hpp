#pragma once
// The cloud sender: forwards every analysed trace, environment-labelled and stripped of sensitive
// values, to the cloud's "{url}/v1/traces" through a zstd-compressed spool on disk.
//
// The writer thread owns the CloudSender and hands it traces with submit_trace, which never
// waits; a sender thread ("quillbrook-sender") prepares them, batches them (spooled when 2,000
// are pending or the first is 5 s old), and uploads the spool oldest first, retrying with
// back-off. The spool survives the process: what one run leaves, the next start uploads first.
//
//   writer thread --submit_trace--> [queue of 10,000] --> sender thread --> spool dir --> cloud
//                                    full: dropped, counted, warned once

#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/bounded_channel.hpp"
#include "sender/sender_config.hpp"
#include "sender/sender_counts.hpp"
#include "sender/sender_error.hpp"
#include "sender/sender_options.hpp"

namespace qb::sender {

namespace detail {
struct SharedEnds;
}

// The handle of a running sender. Move-only; destroying a handle that was not stopped stops it
// (the pending batch is spooled, nothing more is uploaded) and discards the counts.
class CloudSender {
 public:
  CloudSender(CloudSender&&) noexcept;
  CloudSender& operator=(CloudSender&&) noexcept;
  CloudSender(const CloudSender&) = delete;
  CloudSender& operator=(const CloudSender&) = delete;
  ~CloudSender();

 private:
  friend std::expected<CloudSender, SenderError> start_sender(const SenderConfig&, const std::filesystem::path&,
                                                              SenderOptions);
  friend void submit_trace(CloudSender&, std::string);
  friend SenderCounts stop_sender(CloudSender);

  using QueueEnd = base::BoundedChannel<std::optional<std::string>>::Sender;

  CloudSender(QueueEnd queue, std::shared_ptr<detail::SharedEnds> shared, std::thread thread,
              std::future<SenderCounts> counts);
  SenderCounts stop();

  std::optional<QueueEnd> queue_;  // empty once stopped: the thread then sees the queue's end
  std::shared_ptr<detail::SharedEnds> shared_;
  std::thread thread_;
  std::future<SenderCounts> counts_;
};

// Opens the spool in `spool_directory` (created when missing; ".tmp" leftovers deleted; the
// ".zst" files found wait for upload, oldest first), sets up the upload client and starts the
// sender thread. An error creating or listing the directory, setting up TLS or starting the
// thread is returned and nothing keeps running.
[[nodiscard]] std::expected<CloudSender, SenderError> start_sender(const SenderConfig& config,
                                                                   const std::filesystem::path& spool_directory,
                                                                   SenderOptions options = {});

// Queues one trace's JSON text for the cloud without ever waiting. When the queue is full the
// trace is dropped and counted, and the first such drop of the run prints one warning. After the
// sender thread has ended the trace is dropped silently. Call from the thread that owns the
// sender.
void submit_trace(CloudSender& sender, std::string text);

// Asks the sender thread to finish after every trace submitted before, waits for it and returns
// its counts. The thread spools the pending batch but uploads nothing more; the spool stays for
// the next start. A thread that ended abnormally gives 0, 0, 0.
[[nodiscard]] SenderCounts stop_sender(CloudSender sender);

}  // namespace qb::sender
