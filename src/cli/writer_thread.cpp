#include "cli/writer_thread.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <span>
#include <system_error>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "analysis/analyze.hpp"
#include "cli/record_file.hpp"
#include "protocol/decode_batch.hpp"
#include "store/writer_behind.hpp"

namespace qb::cli {
namespace {

// What one received message asks of the loop.
enum class Next { kGoOn, kDrain, kEnd };

// How long an idle writer waits for a batch before it looks whether the agent has gone quiet.
constexpr auto kQuietCheck = std::chrono::seconds(1);

// The writer writes what waits in its queue in one transaction, up to this much. A group's commit
// appends several times its payload to the log: on a store of 300,000 traces at its limit, whose
// commits also delete the oldest traces, up to 90 MiB for 16 MiB of traces, so that the log passed
// the checkpoint's bounds by that much at a time (store/write/log_bound.hpp). 8 MiB is still half
// a second of traces at the writer's full pace.
constexpr std::size_t kGroupBatches = 256;
constexpr std::size_t kGroupBytes = std::size_t{8} << 20;
// How long a group waits for more batches once the queue is empty. Each commit appends every page
// it changed to the log, and the pages a trace changes are mostly index pages that the next trace
// changes again: with 250 traces/s in frames of 5 on a store of 100,000, commits a frame apart put
// 124 KiB of log per trace, commits 250 ms apart 62 KiB, and in a 90 s run the writer spent 19 s in
// the log's checkpoints instead of 32 (bench_writer_pace). A trace reaches the store that much later.
constexpr auto kLinger = std::chrono::milliseconds(250);

// The log's checkpoint gives way once the queue holds an eighth of its room: past that the writer
// had better write than wait for readers, with most of the queue still free for what comes while it
// catches up.
constexpr std::size_t kBehindShare = 8;

// A batch's decoded traces, recorded, analysed and handed to the cloud sender; nothing when its
// payload is undecodable (said on `err`).
std::optional<std::vector<protocol::ReceivedTrace>> prepare(const protocol::Batch& batch,
                                                            const std::optional<std::filesystem::path>& record,
                                                            sender::CloudSender* cloud, const ErrorLog& err) {
  auto decoded = protocol::decode_batch(batch.payload);
  if (!decoded) {
    err.line(fmt::format("quillbrook-agent: undecodable frame: {}", decoded.error().message));
    return std::nullopt;
  }
  std::vector<protocol::ReceivedTrace>& traces = *decoded;

  // Recording comes first: the file shows the document as the SDK sent it, before the analysis
  // rewrites it.
  if (record) {
    for (const protocol::ReceivedTrace& trace : traces) {
      if (auto recorded = record_trace(*record, trace); !recorded) err.line(recorded.error());
    }
  }
  for (protocol::ReceivedTrace& trace : traces) analysis::analyze_trace(trace, batch.thresholds);
  if (cloud != nullptr) {
    for (const protocol::ReceivedTrace& trace : traces) sender::submit_trace(*cloud, trace.json);
  }
  return std::move(*decoded);
}

}  // namespace

std::uint64_t handle_batches(store::Store& store, std::span<const protocol::Batch> batches,
                             const std::optional<std::filesystem::path>& record, sender::CloudSender* cloud,
                             const ErrorLog& err) {
  std::vector<std::vector<protocol::ReceivedTrace>> decoded;
  decoded.reserve(batches.size());
  for (const protocol::Batch& batch : batches) {
    // The limit is the SDK's wish for the whole store, so it holds even for a batch that then fails.
    if (batch.max_traces) store.set_max_traces(static_cast<std::uint64_t>(*batch.max_traces));
    if (auto traces = prepare(batch, record, cloud, err)) decoded.push_back(std::move(*traces));
  }
  if (decoded.empty()) return 0;
  const std::vector<std::span<const protocol::ReceivedTrace>> spans(decoded.begin(), decoded.end());
  const auto outcomes = store::write_batches(store, spans);
  std::uint64_t written = 0;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (outcomes[i]) {
      written += decoded[i].size();
    } else {
      err.line(fmt::format("quillbrook-agent: store write failed: {}", outcomes[i].error().text()));
    }
  }
  return written;
}

std::uint64_t handle_batch(store::Store& store, const protocol::Batch& batch,
                           const std::optional<std::filesystem::path>& record, sender::CloudSender* cloud,
                           const ErrorLog& err) {
  return handle_batches(store, std::span<const protocol::Batch>(&batch, 1), record, cloud, err);
}

void writer_loop(store::Store store, WriterReceiver queue, std::optional<std::filesystem::path> record,
                 std::optional<sender::CloudSender> cloud, const std::atomic<std::uint64_t>& dropped,
                 const WriterLines& lines, std::optional<QuietTrim> quiet) {
  std::uint64_t written = 0;
  sender::CloudSender* const cloud_sender = cloud ? &*cloud : nullptr;
  // Whether the queue holds at least 1/`share` of its room, in messages or in bytes.
  const auto taken = [&queue](std::size_t share) {
    const WriterReceiver::Fill fill = queue.fill();
    return fill.messages * share >= fill.capacity || fill.bytes * share >= fill.byte_budget;
  };
  const auto behind = [&taken] { return taken(kBehindShare); };
  const auto lag = [&taken] {
    if (taken(2)) return store::WriterLag::kFarBehind;
    return taken(kBehindShare) ? store::WriterLag::kBehind : store::WriterLag::kNone;
  };
  store.log().set_writer(store::WriterSide{behind});

  // Taken from the queue by a group that it could not join: the next group's first.
  std::optional<WriterMessage> carried;
  std::vector<protocol::Batch> group;
  bool draining = false;  // after Stop: what is queued is written without lingering
  // The batch of a message that holds one, packed or not (its payload then packed too).
  const auto header = [](WriterMessage& message) -> protocol::Batch& {
    if (auto* packed = std::get_if<PackedBatch>(&message)) return packed->batch;
    return std::get<protocol::Batch>(message);
  };
  // Adds the message's batch to the group, unpacked, and gives its payload's size. A packed batch
  // that cannot be unpacked (no memory) is lost, and said.
  const auto join = [&](WriterMessage& message) -> std::size_t {
    if (auto* packed = std::get_if<PackedBatch>(&message)) {
      auto batch = unpack_batch(std::move(*packed));
      if (!batch) {
        lines.err.line(fmt::format("quillbrook-agent: a queued frame could not be unpacked: {}", batch.error()));
        return 0;
      }
      group.push_back(std::move(*batch));
    } else {
      group.push_back(std::move(std::get<protocol::Batch>(message)));
    }
    return group.back().payload.size();
  };
  // Handles `first` with the batches queued behind it that may share its transaction: those whose
  // trace limit is the one `first` leaves (a group has one limit, as its batches one after another
  // would have had), up to the group's bounds. Next::kDrain when it came to a Stop.
  const auto take = [&](WriterMessage first) {
    if (std::holds_alternative<Stop>(first)) return Next::kDrain;
    group.clear();
    const std::optional<std::int64_t> first_limit = header(first).max_traces;
    const std::uint64_t limit = first_limit ? static_cast<std::uint64_t>(*first_limit) : store.max_traces();
    std::size_t bytes = join(first);
    Next next = Next::kGoOn;
    const auto linger_until = std::chrono::steady_clock::now() + kLinger;
    while (group.size() < kGroupBatches && bytes < kGroupBytes) {
      auto [status, message] = queue.try_recv();
      if (status == base::RecvStatus::kEmpty && !draining) {
        const auto now = std::chrono::steady_clock::now();
        if (now < linger_until) std::tie(status, message) = queue.recv_for(linger_until - now);
      }
      if (status != base::RecvStatus::kReceived) break;
      if (std::holds_alternative<Stop>(*message)) {
        next = Next::kDrain;
        break;
      }
      const protocol::Batch& batch = header(*message);
      if (batch.max_traces && static_cast<std::uint64_t>(*batch.max_traces) != limit) {
        carried = std::move(message);
        break;
      }
      bytes += join(*message);
    }
    written += handle_batches(store, group, record, cloud_sender, lines.err);
    group.clear();
    // The console's reads slow down while the writer is behind (store/writer_behind.hpp).
    store::set_writer_lag(lag());
    return next;
  };

  bool stopping = false;
  bool indexing = !store.pending_indexes().empty();
  if (indexing) {
    lines.out.line(fmt::format("quillbrook-agent: adding {} indexes for the console to the store, between batches",
                               store.pending_indexes().size()));
  }
  while (!stopping) {
    if (carried) {
      stopping = take(*std::exchange(carried, std::nullopt)) == Next::kDrain;
      continue;
    }
    // A pending index takes its turn whenever the queue is empty: building one holds the writer for
    // seconds on a large store, and what arrives meanwhile waits in the queue, which is emptied
    // before the next one. So, once the indexes are in place, do the ranges of log_extra_keys'
    // count (each tens of milliseconds), which write_batches otherwise takes one at a time.
    if (indexing || store::log_extra_keys_refill_due(store.log_extra_keys())) {
      auto [status, received] = queue.try_recv();
      if (status == base::RecvStatus::kDisconnected) break;
      if (status == base::RecvStatus::kReceived) {
        stopping = take(std::move(*received)) == Next::kDrain;
        continue;
      }
      if (!indexing) {
        store::step_log_extra_keys_refill(store.connection(), store.log_extra_keys());
        continue;
      }
      if (auto built = store.build_pending_index(); !built) {
        lines.err.line(fmt::format("quillbrook-agent: could not add an index to the store: {}", built.error().text()));
      }
      if (store.pending_indexes().empty()) {
        indexing = false;
        lines.out.line("quillbrook-agent: the store's indexes for the console are in place");
      }
      continue;
    }
    std::optional<WriterMessage> message;
    if (quiet) {
      auto [status, received] = queue.recv_for(kQuietCheck);
      if (status == base::RecvStatus::kDisconnected) break;  // every sending end is gone
      if (status == base::RecvStatus::kEmpty) {
        (void)quiet->run_if_quiet(store);
        continue;
      }
      message = std::move(received);
    } else {
      message = queue.recv();
      if (!message) break;  // every sending end is gone
    }
    stopping = take(std::move(*message)) == Next::kDrain;
  }
  if (stopping) {
    draining = true;
    // Batches queued before the Stop are done already (the queue keeps arrival order); what came
    // in after it is handled too, until the queue is found empty.
    for (;;) {
      std::optional<WriterMessage> message = std::exchange(carried, std::nullopt);
      if (!message) {
        auto [status, received] = queue.try_recv();
        if (status != base::RecvStatus::kReceived) break;
        message = std::move(received);
      }
      if (take(std::move(*message)) == Next::kDrain) break;  // a second Stop ends the drain at once
    }
  }
  store.log().set_writer({});  // its side refers to the queue
  store::set_writer_lag(store::WriterLag::kNone);  // a writer that is gone holds no read back

  const std::uint64_t lost = dropped.load(std::memory_order_relaxed);
  if (lost == 0) {
    lines.out.line(fmt::format("quillbrook-agent: {} traces written", written));
  } else {
    lines.out.line(fmt::format("quillbrook-agent: {} traces written, {} frames dropped", written, lost));
  }
  if (cloud) {
    const sender::SenderCounts counts = sender::stop_sender(std::move(*cloud));
    cloud.reset();
    lines.out.line(fmt::format("quillbrook-agent: {} traces sent to the cloud, {} dropped, {} waiting to be sent",
                               counts.sent, counts.dropped, counts.waiting));
  }
  // The store closes when `store` goes out of scope here, before the thread ends.
}

WriterThread WriterThread::start(store::Store store, WriterSender stop_end, WriterReceiver queue,
                                 std::optional<std::filesystem::path> record,
                                 std::optional<sender::CloudSender> cloud, const std::atomic<std::uint64_t>& dropped,
                                 WriterLines lines, std::optional<QuietTrim> quiet) {
  std::thread thread;
  try {
    thread = std::thread([store = std::move(store), queue = std::move(queue), record = std::move(record),
                          cloud = std::move(cloud), &dropped, lines = std::move(lines),
                          quiet = std::move(quiet)]() mutable {
      // The edge of the thread: whatever the standard library throws (memory) ends the thread with a
      // line instead of the process; the queue's receiving end goes with it, so the sink drops.
      try {
        writer_loop(std::move(store), std::move(queue), std::move(record), std::move(cloud), dropped, lines,
                    std::move(quiet));
      } catch (const std::exception& e) {
        lines.err.line(fmt::format("quillbrook-agent: the writer thread failed: {}", e.what()));
      }
    });
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "quillbrook-agent: can't start the writer thread: %s\n", e.what());
    std::abort();
  }
  return WriterThread(std::move(stop_end), std::move(thread));
}

void WriterThread::stop_and_join() {
  if (!thread_.joinable()) return;
  stop_writer(stop_end_);
  thread_.join();
}

WriterThread::~WriterThread() { stop_and_join(); }

}  // namespace qb::cli
