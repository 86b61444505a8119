#pragma once
// The sender thread's state and loop: batching prepared traces, spooling batches, uploading the
// spool oldest first with back-off, and the counts at the end. Everything here belongs to the
// sender thread; it shares only the queue and the dropped counter with the writer thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/bounded_channel.hpp"
#include "json/value.hpp"
#include "sender/backoff.hpp"
#include "sender/sender_counts.hpp"
#include "sender/sender_options.hpp"
#include "sender/spool.hpp"
#include "sender/upload_client.hpp"

namespace qb::sender::detail {

using Clock = std::chrono::steady_clock;

// The cloud queue carries trace texts; an empty optional asks the sender thread to finish.
using CloudMessage = std::optional<std::string>;
using CloudChannel = base::BoundedChannel<CloudMessage>;

// What the writer thread and the sender thread share besides the queue.
struct SharedEnds {
  explicit SharedEnds(LineSink sink) : report(std::move(sink)) {}
  std::atomic<std::uint64_t> dropped{0};  // full queue, unspoolable batches, unreadable and refused files
  LineSink report;                        // called from both threads
};

// Owned by the sender thread alone, from start_sender until the loop returns.
struct SenderState {
  SenderState(SenderOptions opts, std::string env, Spool sp, UploadClient cl, std::shared_ptr<SharedEnds> ends)
      : options(std::move(opts)),
        environment(std::move(env)),
        spool(std::move(sp)),
        client(std::move(cl)),
        backoff(options.initial_backoff, options.max_backoff),
        next_attempt(Clock::now()),
        shared(std::move(ends)) {}

  SenderOptions options;
  std::string environment;
  Spool spool;
  UploadClient client;
  Backoff backoff;
  Clock::time_point next_attempt;             // no upload before it
  std::optional<Clock::time_point> batch_started;  // when the pending batch got its first trace
  std::set<std::uint16_t> refused_statuses;   // reported once each per run
  std::uint64_t sent = 0;
  std::vector<json::Value> pending;
  std::shared_ptr<SharedEnds> shared;
};

// Prepares the trace and adds it to the pending batch, spooling the batch once it is full. A text
// that is not a JSON object is skipped without a count.
void add_to_batch(SenderState& state, std::string_view text);
// Writes the pending batch to the spool whatever its age; on failure its traces count as dropped.
void spool_batch(SenderState& state);
// Uploads spool files oldest first until the spool is empty or an upload is to be retried.
void upload_pass(SenderState& state);
// The thread's body: runs until the finish message or the end of the sending end, then spools
// what is pending and returns the run's counts. Uploads nothing after the finish message.
[[nodiscard]] SenderCounts sender_loop(SenderState& state, CloudChannel::Receiver queue);

}  // namespace qb::sender::detail
