#pragma once
// The writer thread: the one operating-system thread that owns the store writer. It takes the
// writer queue's messages in arrival order and, for each batch, in steps that each run over the
// whole batch: sets the store's trace limit from the batch, decodes the payload, records each
// trace as received (--record), analyses each, hands each analysed text to the cloud sender, and
// writes the batch to the store, whole or not at all. A writer that finds more batches waiting
// writes them together, in one transaction (store::write_batches), which costs the store less
// than their transactions one by one and so lets it catch up. Between batches, once the agent has
// gone quiet, it hands memory back (QuietTrim). After Stop it handles what is still queued, prints
// its counts, stops the cloud sender and closes the store.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <thread>

#include "base/write_line.hpp"
#include "cli/error_log.hpp"
#include "cli/quiet_trim.hpp"
#include "cli/writer_queue.hpp"
#include "protocol/batch.hpp"
#include "sender/cloud_sender.hpp"
#include "store/write/store_writer.hpp"

namespace qb::cli {

// Where the writer thread's lines go: its counts to standard output, the errors of one batch or
// record file to standard error. Tests record both.
struct WriterLines {
  ErrorLog out = ErrorLog([](std::string_view line) { base::write_line(1, line); });  // fd 1: standard output
  ErrorLog err;
};

// Handles one batch and returns the number of its traces written: all of them, or 0 when the
// payload is undecodable ("quillbrook-agent: undecodable frame: {}") or the store write fails
// ("quillbrook-agent: store write failed: {}", the batch rolled back). The batch's max_traces
// becomes the store's trace limit even when it then fails to decode. A record file that cannot be
// written costs one line and nothing else. `cloud` may be null (no cloud settings).
[[nodiscard]] std::uint64_t handle_batch(store::Store& store, const protocol::Batch& batch,
                                         const std::optional<std::filesystem::path>& record,
                                         sender::CloudSender* cloud, const ErrorLog& err);
// handle_batch for batches that share one transaction, in order: each batch's steps run as
// handle_batch's (its trace limit set before its decoding), then all the decoded batches are
// written together, each whole or not at all (store::write_batches). Returns the traces written.
// The batches must leave the store's trace limit where the first leaves it (see writer_loop).
[[nodiscard]] std::uint64_t handle_batches(store::Store& store, std::span<const protocol::Batch> batches,
                                           const std::optional<std::filesystem::path>& record,
                                           sender::CloudSender* cloud, const ErrorLog& err);

// The writer thread's body: owns the store, the receiving end, the record directory and the cloud
// sender, and returns when the thread should end: after Stop and the drain (queued batches are
// handled until the queue is empty, a further Stop comes, or every sender is gone), or when every
// sending end is gone. Always prints "quillbrook-agent: {} traces written" (with ", {} frames
// dropped" when `dropped` is not 0), then stops the cloud sender and prints its counts. With
// `quiet`, a queue that stays empty for a second lets the trim look whether the agent is quiet.
// A batch is written with those queued behind it (handle_batches), up to 256 batches or 8 MiB of
// payload, as long as they have its trace limit; once the queue is empty the group waits up to
// 250 ms for more (but not in the drain after Stop). The store's log is told how full the queue is
// (its checkpoint gives way once an eighth of the queue's room is taken).
void writer_loop(store::Store store, WriterReceiver queue, std::optional<std::filesystem::path> record,
                 std::optional<sender::CloudSender> cloud, const std::atomic<std::uint64_t>& dropped,
                 const WriterLines& lines = {}, std::optional<QuietTrim> quiet = std::nullopt);

// The running writer thread, with the sending end that stops it. Move-only. Dropping one that was
// not stopped stops it and waits, so that no path out of start-up leaves a thread that the process
// would end under a half-written batch.
class WriterThread {
 public:
  // Starts the thread over writer_loop. When the system cannot create a thread, the process ends
  // abnormally with a message saying so: an agent that cannot store traces has no use.
  [[nodiscard]] static WriterThread start(store::Store store, WriterSender stop_end, WriterReceiver queue,
                                          std::optional<std::filesystem::path> record,
                                          std::optional<sender::CloudSender> cloud,
                                          const std::atomic<std::uint64_t>& dropped, WriterLines lines = {},
                                          std::optional<QuietTrim> quiet = std::nullopt);

  WriterThread(WriterThread&&) noexcept = default;
  WriterThread& operator=(WriterThread&&) = delete;
  WriterThread(const WriterThread&) = delete;
  WriterThread& operator=(const WriterThread&) = delete;
  ~WriterThread();

  // Sends Stop (waiting for room) and waits for the thread, which handles what is queued, prints
  // its counts and stops the cloud sender first. Blocks the caller. Later calls do nothing.
  void stop_and_join();

 private:
  WriterThread(WriterSender stop_end, std::thread thread) : stop_end_(std::move(stop_end)), thread_(std::move(thread)) {}
  WriterSender stop_end_;
  std::thread thread_;
};

}  // namespace qb::cli
