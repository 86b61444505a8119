// The sender thread's loop. One turn:
//
//   wait = time left of the pending batch's deadline (the deadline itself when there is no
//          batch), and no longer than until the next upload attempt when the spool holds files;
//          at least 1 ms
//   take one message from the queue, waiting up to `wait`
//     trace  -> add_to_batch (spools at once when the batch is full)
//     finish -> drain the queue, spool the batch, count, end
//   the batch is old enough         -> spool it
//   the spool holds files and the next attempt is due -> upload pass
//
// So the thread wakes for each trace, when a batch comes of age, when a retry is due, and
// otherwise once per batch deadline. Spooling and uploading never overlap; a pass blocks the
// thread while it lasts, and the writer thread meanwhile only fills (or overflows) the queue.

#include "sender/detail/sender_loop.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "sender/detail/file_io.hpp"
#include "sender/prepare_for_cloud.hpp"

namespace qb::sender::detail {
namespace {

constexpr auto kMinimumWait = std::chrono::milliseconds(1);

std::chrono::nanoseconds time_until(Clock::time_point when, Clock::time_point now) {
  return when > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(when - now) : std::chrono::nanoseconds(0);
}

std::chrono::nanoseconds next_wait(const SenderState& state) {
  const Clock::time_point now = Clock::now();
  std::chrono::nanoseconds wait = state.options.batch_deadline;
  if (state.batch_started) wait = time_until(*state.batch_started + state.options.batch_deadline, now);
  if (!state.spool.empty()) wait = std::min(wait, time_until(state.next_attempt, now));
  return std::max<std::chrono::nanoseconds>(wait, kMinimumWait);
}

bool batch_is_due(const SenderState& state) {
  return state.batch_started && Clock::now() - *state.batch_started >= state.options.batch_deadline;
}

void drop(SenderState& state, std::uint64_t traces) {
  state.shared->dropped.fetch_add(traces, std::memory_order_relaxed);
}

SenderCounts finish(SenderState& state, CloudChannel::Receiver queue) {
  for (;;) {
    auto [status, message] = queue.try_recv();
    if (status != base::RecvStatus::kReceived || !*message) break;
    add_to_batch(state, **message);
  }
  spool_batch(state);
  return {
      .sent = state.sent,
      .dropped = state.spool.evicted() + state.shared->dropped.load(std::memory_order_relaxed),
      .waiting = state.spool.waiting(),
  };
}

}  // namespace

void add_to_batch(SenderState& state, std::string_view text) {
  std::optional<json::Value> document = prepare_for_cloud(text, state.environment);
  if (!document) return;
  state.pending.push_back(std::move(*document));
  if (!state.batch_started) state.batch_started = Clock::now();
  if (state.pending.size() >= batch_size_limit(state.options)) spool_batch(state);
}

void spool_batch(SenderState& state) {
  state.batch_started.reset();
  if (state.pending.empty()) return;
  std::vector<json::Value> batch = std::move(state.pending);
  state.pending.clear();
  if (auto added = state.spool.add(batch, state.shared->report); !added) {
    drop(state, batch.size());
    state.shared->report(fmt::format("quillbrook-agent: can't spool traces for the cloud: {}\n", added.error()));
  }
}

void upload_pass(SenderState& state) {
  while (!state.spool.empty()) {
    const SpoolFile& file = state.spool.front();
    const auto body = read_file(file.path);
    if (!body) {
      // Its traces can never be sent; counting them keeps the exit line's sum true.
      drop(state, file.trace_count);
      state.spool.remove_front();
      continue;
    }
    const UploadOutcome outcome = state.client.upload(*body);
    if (std::holds_alternative<Sent>(outcome)) {
      state.sent += file.trace_count;
      state.spool.remove_front();
      state.backoff.reset();
    } else if (const auto* refused = std::get_if<Refused>(&outcome)) {
      if (state.refused_statuses.insert(refused->status).second) {
        state.shared->report(fmt::format(
            "quillbrook-agent: the cloud refused traces ({}); batches it refuses are dropped\n", refused->status));
      }
      drop(state, file.trace_count);
      state.spool.remove_front();
    } else {
      const auto hint = std::get<Retry>(outcome).hint_seconds;
      state.next_attempt = Clock::now() + state.backoff.next_delay(hint);
      return;
    }
  }
}

SenderCounts sender_loop(SenderState& state, CloudChannel::Receiver queue) {
  for (;;) {
    auto [status, message] = queue.recv_for(next_wait(state));
    const bool finish_asked = status == base::RecvStatus::kReceived && !*message;
    if (finish_asked || status == base::RecvStatus::kDisconnected) return finish(state, std::move(queue));
    if (status == base::RecvStatus::kReceived) add_to_batch(state, **message);
    if (batch_is_due(state)) spool_batch(state);
    if (!state.spool.empty() && Clock::now() >= state.next_attempt) upload_pass(state);
  }
}

}  // namespace qb::sender::detail
