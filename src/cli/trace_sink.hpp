#pragma once
// The trace sink of a running agent: every batch of every SDK connection and of the OTLP receiver
// goes into the writer queue through it, without ever waiting. An SDK connection is never slowed
// down by the store: when the writer thread is behind and the queue is full, its frame is dropped
// and counted, and the first drop of the process prints one warning. The OTLP sweep instead keeps
// a batch the queue has no room for and offers it again (its exporters were answered 200 already).

#include <atomic>
#include <cstdint>

#include "cli/error_log.hpp"
#include "cli/writer_queue.hpp"
#include "protocol/batch.hpp"

namespace qb::cli {

// The process-wide count of batches dropped because the writer queue was full, from SDK
// connections and the OTLP receiver alike. Updated with relaxed additions; the writer thread reads
// it once, when it prints its counts.
[[nodiscard]] std::atomic<std::uint64_t>& dropped_batches();

// Try-sends the batch, packed (packed_batch.hpp) when the queue holds `pack_from` bytes of payload
// or more. Full queue (4,096 batches, or no room left in its 512 MiB of payload): the batch is
// dropped, `dropped` raised by one, and when it was 0 before, "quillbrook-agent: the writer is
// behind: frames are being dropped (counted at exit)" goes to `log`. Writer thread gone (receiving
// end closed): dropped silently, nothing counted. Never blocks; any thread.
void forward_batch(WriterSender& queue, protocol::Batch batch, std::atomic<std::uint64_t>& dropped,
                   const ErrorLog& log, std::size_t pack_from = kPackFromBytes);

// The one TraceSink of the agent, over a sending end of the writer queue. Shared by
// std::shared_ptr among the accept loop, every SDK connection and the OTLP receiver.
class WriterSink final : public protocol::TraceSink {
 public:
  // `dropped` must outlive the sink; tests give their own counter, log and packing threshold.
  explicit WriterSink(WriterSender queue, std::atomic<std::uint64_t>& dropped = dropped_batches(),
                      ErrorLog log = {}, std::size_t pack_from = kPackFromBytes);
  // forward_batch.
  void push(protocol::Batch batch) override;
  // Try-sends the batch, never packed (an OTLP sweep's batch is taken back whole when the queue is
  // full): false (nothing counted, nothing said) when the queue is full.
  bool offer(protocol::Batch& batch) override;

 private:
  WriterSender queue_;  // try_send only locks the channel: concurrent pushes are safe
  std::atomic<std::uint64_t>& dropped_;
  ErrorLog log_;
  std::size_t pack_from_;
};

}  // namespace qb::cli
