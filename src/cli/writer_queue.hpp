#pragma once
// The writer queue: the one road from the producers of batches (SDK connections, the OTLP sweep)
// to the writer thread. A bounded channel of 4,096 messages holding at most 512 MiB of payload,
// any number of sending ends and one receiving end owned by the writer thread; messages come out
// in the order they went in. SDK frames wait in it compressed while it is deep (packed_batch.hpp).

#include <cstddef>
#include <utility>
#include <variant>

#include "base/bounded_channel.hpp"
#include "cli/packed_batch.hpp"
#include "protocol/batch.hpp"

namespace qb::cli {

// Tells the writer thread to handle what is still queued, print its counts and end.
struct Stop {};

using WriterMessage = std::variant<protocol::Batch, PackedBatch, Stop>;

// Room for 4,096 batches. SDKs send small frames (5 traces each from a busy application's five
// connections at 250 traces/s: 50 a second), and after a stop of the agent (a debugger, a 20 s
// SIGSTOP) they send what they kept all at once: the 1,000 frames of those 20 s reached some 900 in a
// queue of 1,024 while the writer caught up (bench_writer_pace). What the queue holds is bounded by
// its payload budget below, not by this count, which costs some 100 bytes a batch.
inline constexpr std::size_t kWriterQueueCapacity = 4'096;

// The bytes of payload the queue may hold. Batches are up to 64 MiB each (a frame, an OTLP body),
// so 4,096 of them could hold gigabytes and get the agent killed, taking every queued trace with
// it; past this budget the queue counts as full, as past its count. A sweep's batch may be larger
// than the budget: it then goes in only while the queue is empty (see base::BoundedChannel).
inline constexpr std::size_t kWriterQueueBytes = std::size_t{512} * 1024 * 1024;

// A batch weighs its payload as it waits (a packed one, what it takes packed); Stop nothing.
struct PayloadBytes {
  std::size_t operator()(const WriterMessage& message) const {
    if (const auto* batch = std::get_if<protocol::Batch>(&message)) return batch->payload.size();
    if (const auto* packed = std::get_if<PackedBatch>(&message)) return packed->batch.payload.size();
    return 0;
  }
};

using WriterQueue = base::BoundedChannel<WriterMessage, PayloadBytes>;
using WriterSender = WriterQueue::Sender;
using WriterReceiver = WriterQueue::Receiver;

// A fresh queue and its two ends.
[[nodiscard]] inline std::pair<WriterSender, WriterReceiver> make_writer_queue(
    std::size_t capacity = kWriterQueueCapacity, std::size_t byte_budget = kWriterQueueBytes) {
  return WriterQueue::make(capacity, byte_budget);
}

// Sends Stop, waiting for room while the queue is full. When the writer thread has already gone
// the message comes back and is dropped: there is nobody left to stop, which is no error.
inline void stop_writer(WriterSender& queue) {
  WriterMessage stop = Stop{};
  (void)queue.send(stop);
}

}  // namespace qb::cli
