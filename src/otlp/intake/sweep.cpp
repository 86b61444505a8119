#include "otlp/intake/sweep.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/heap_tuning.hpp"

namespace qb::otlp {

protocol::Batch build_otlp_batch(std::string payload) {
  protocol::Batch batch;  // max_traces absent, default thresholds
  batch.payload = std::move(payload);
  return batch;
}

SweepBacklog::~SweepBacklog() {
  if (!batches_.empty()) pause(false);
}

void SweepBacklog::pause(bool paused) {
  if (budget_) budget_->set_paused(paused);
}

bool SweepBacklog::offer_kept(protocol::TraceSink& sink, SweepCounts* counts) {
  if (batches_.empty()) return true;
  while (!batches_.empty()) {
    const std::size_t bytes = batches_.front().payload.size();
    if (!sink.offer(batches_.front())) return false;
    if (counts != nullptr) counts->document_bytes += bytes;
    batches_.pop_front();
  }
  leases_.clear();  // their spans are documents in the queue now
  pause(false);
  return true;
}

void SweepBacklog::offer(protocol::TraceSink& sink, std::vector<std::string> payloads,
                         std::vector<IntakeBudget::Lease> leases, SweepCounts* counts) {
  std::size_t taken = 0;
  for (; taken < payloads.size(); ++taken) {
    protocol::Batch batch = build_otlp_batch(std::move(payloads[taken]));
    const std::size_t bytes = batch.payload.size();
    if (!sink.offer(batch)) {
      batches_.push_back(std::move(batch));
      break;
    }
    if (counts != nullptr) counts->document_bytes += bytes;
  }
  if (batches_.empty()) return;  // every one taken: the leases go with this call
  for (std::size_t i = taken + 1; i < payloads.size(); ++i) batches_.push_back(build_otlp_batch(std::move(payloads[i])));
  for (IntakeBudget::Lease& lease : leases) leases_.push_back(std::move(lease));
  pause(true);
}

bool sweep_once(protocol::TraceSink& sink, LockedAssembler& assembler, const MonotonicClock& now,
                SweepBacklog& backlog, SweepCounts* counts) {
  if (counts != nullptr) *counts = SweepCounts{};
  // What the queue had no room for goes first, in its order: a trace flushed again later replaces
  // its earlier documents only if it comes after them.
  if (!backlog.offer_kept(sink, counts)) return true;
  DrainedDocuments documents;
  std::size_t held_before = 0, held_after = 0;
  std::vector<IntakeBudget::Lease> drained;  // kept until the documents are handed on
  const bool ran = assembler.run_draining(drained, [&](SpanAssembler& a) {
    held_before = a.span_count();
    documents = a.drain_documents(now());
    held_after = a.span_count();
  });
  if (!ran) return false;
  if (counts != nullptr) counts->spans_forgotten = held_before - held_after;  // a drain only ever lets spans go
  backlog.offer(sink, std::move(documents.arrays), std::move(drained), counts);
  return true;
}

bool TrimSchedule::tick(const SweepCounts& counts) {
  ++ticks_;
  const std::size_t freed = counts.document_bytes + counts.spans_forgotten * kHeldSpanBytes;
  freed_ += freed;
  if (freed >= kQuietTickBytes) return false;  // still busy: what it frees now is used again soon
  if (freed_ >= kTrimAfterBytes) {
    freed_ = 0;
    late_[0] = ticks_ + 10;  // 5 s
    late_[1] = ticks_ + 60;  // 30 s
    return true;
  }
  return ticks_ == late_[0] || ticks_ == late_[1];
}

boost::asio::awaitable<void> sweep(std::shared_ptr<protocol::TraceSink> sink, std::shared_ptr<LockedAssembler> assembler,
                                   MonotonicClock now, std::shared_ptr<IntakeBudget> budget) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  TrimSchedule trims;
  SweepBacklog backlog(std::move(budget));
  // Each tick is due a period after the one before, not after the end of the last sweep: a sweep
  // that ran late is followed by the ones it missed at once.
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(due);
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    SweepCounts counts;
    if (!sweep_once(*sink, *assembler, now, backlog, &counts)) co_return;
    if (trims.tick(counts)) (void)base::return_free_heap();
    due += kSweepPeriod;
  }
}

}  // namespace qb::otlp
