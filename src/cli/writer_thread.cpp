#include "cli/writer_thread.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "analysis/analyze.hpp"
#include "cli/record_file.hpp"
#include "protocol/decode_batch.hpp"

namespace qb::cli {
namespace {

// What one received message asks of the loop.
enum class Next { kGoOn, kDrain, kEnd };

// How long an idle writer waits for a batch before it looks whether the agent has gone quiet.
constexpr auto kQuietCheck = std::chrono::seconds(1);

}  // namespace

std::uint64_t handle_batch(store::Store& store, const protocol::Batch& batch,
                           const std::optional<std::filesystem::path>& record, sender::CloudSender* cloud,
                           const ErrorLog& err) {
  // The limit is the SDK's wish for the whole store, so it holds even for a batch that then fails.
  if (batch.max_traces) store.set_max_traces(static_cast<std::uint64_t>(*batch.max_traces));

  auto decoded = protocol::decode_batch(batch.payload);
  if (!decoded) {
    err.line(fmt::format("quillbrook-agent: undecodable frame: {}", decoded.error().message));
    return 0;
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
  if (auto written = store::write_batch(store, traces); !written) {
    err.line(fmt::format("quillbrook-agent: store write failed: {}", written.error().text()));
    return 0;
  }
  return traces.size();
}

void writer_loop(store::Store store, WriterReceiver queue, std::optional<std::filesystem::path> record,
                 std::optional<sender::CloudSender> cloud, const std::atomic<std::uint64_t>& dropped,
                 const WriterLines& lines, std::optional<QuietTrim> quiet) {
  std::uint64_t written = 0;
  sender::CloudSender* const cloud_sender = cloud ? &*cloud : nullptr;
  const auto take = [&](WriterMessage& message) {
    if (std::holds_alternative<Stop>(message)) return Next::kDrain;
    written += handle_batch(store, std::get<protocol::Batch>(message), record, cloud_sender, lines.err);
    return Next::kGoOn;
  };

  bool stopping = false;
  bool indexing = !store.pending_indexes().empty();
  if (indexing) {
    lines.out.line(fmt::format("quillbrook-agent: adding {} indexes for the console to the store, between batches",
                               store.pending_indexes().size()));
  }
  while (!stopping) {
    // A pending index takes its turn whenever the queue is empty: building one holds the writer for
    // seconds on a large store, and what arrives meanwhile waits in the queue, which is emptied
    // before the next one.
    if (indexing) {
      auto [status, received] = queue.try_recv();
      if (status == base::RecvStatus::kDisconnected) break;
      if (status == base::RecvStatus::kReceived) {
        stopping = take(*received) == Next::kDrain;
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
    stopping = take(*message) == Next::kDrain;
  }
  if (stopping) {
    // Batches queued before the Stop are done already (the queue keeps arrival order); what came
    // in after it is handled too, until the queue is found empty.
    for (;;) {
      auto [status, message] = queue.try_recv();
      if (status != base::RecvStatus::kReceived) break;
      if (take(*message) == Next::kDrain) break;  // a second Stop ends the drain at once
    }
  }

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
