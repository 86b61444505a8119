#pragma once
// The writer queue: the one road from the producers of batches (SDK connections, the OTLP sweep)
// to the writer thread. A bounded channel of 1,024 messages, any number of sending ends and one
// receiving end owned by the writer thread; messages come out in the order they went in.

#include <cstddef>
#include <utility>
#include <variant>

#include "base/bounded_channel.hpp"
#include "protocol/batch.hpp"

namespace qb::cli {

// Tells the writer thread to handle what is still queued, print its counts and end.
struct Stop {};

using WriterMessage = std::variant<protocol::Batch, Stop>;

// Room for 1,024 batches: enough to ride out a burst of SDK frames while the store commits, small
// enough that a writer that has fallen behind costs bounded memory (batches are dropped instead).
inline constexpr std::size_t kWriterQueueCapacity = 1'024;

using WriterQueue = base::BoundedChannel<WriterMessage>;
using WriterSender = WriterQueue::Sender;
using WriterReceiver = WriterQueue::Receiver;

// A fresh queue and its two ends.
[[nodiscard]] inline std::pair<WriterSender, WriterReceiver> make_writer_queue(
    std::size_t capacity = kWriterQueueCapacity) {
  return WriterQueue::make(capacity);
}

// Sends Stop, waiting for room while the queue is full. When the writer thread has already gone
// the message comes back and is dropped: there is nobody left to stop, which is no error.
inline void stop_writer(WriterSender& queue) {
  WriterMessage stop = Stop{};
  (void)queue.send(stop);
}

}  // namespace qb::cli
