#include "cli/trace_sink.hpp"

#include <utility>

namespace qb::cli {

std::atomic<std::uint64_t>& dropped_batches() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

void forward_batch(WriterSender& queue, protocol::Batch batch, std::atomic<std::uint64_t>& dropped,
                   const ErrorLog& log, std::size_t pack_from) {
  WriterMessage message = std::move(batch);
  if (queue.bytes() >= pack_from) {
    if (auto packed = pack_batch(std::get<protocol::Batch>(message))) message = std::move(*packed);
  }
  switch (queue.try_send(message)) {
    case base::SendStatus::kSent:
      return;
    case base::SendStatus::kFull:
      // Only the first drop speaks: a writer that is behind would otherwise flood standard error
      // with one line per frame; the total is printed at exit.
      if (dropped.fetch_add(1, std::memory_order_relaxed) == 0) {
        log.line("quillbrook-agent: the writer is behind: frames are being dropped (counted at exit)");
      }
      return;
    case base::SendStatus::kClosed:
      // The writer thread has ended (an orderly stop does not stop the producers first).
      return;
  }
}

WriterSink::WriterSink(WriterSender queue, std::atomic<std::uint64_t>& dropped, ErrorLog log, std::size_t pack_from)
    : queue_(std::move(queue)), dropped_(dropped), log_(std::move(log)), pack_from_(pack_from) {}

void WriterSink::push(protocol::Batch batch) {
  forward_batch(queue_, std::move(batch), dropped_, log_, pack_from_);
}

bool WriterSink::offer(protocol::Batch& batch) {
  WriterMessage message = std::move(batch);
  switch (queue_.try_send(message)) {
    case base::SendStatus::kSent:
      return true;
    case base::SendStatus::kFull:
      batch = std::move(std::get<protocol::Batch>(message));
      return false;
    case base::SendStatus::kClosed:
      return true;  // dropped silently, as forward_batch does: the writer thread has ended
  }
  return true;
}

}  // namespace qb::cli
