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

bool sweep_once(protocol::TraceSink& sink, LockedAssembler& assembler, const MonotonicClock& now,
                SweepCounts* counts) {
  DrainedDocuments documents;
  std::size_t held_before = 0, held_after = 0;
  std::vector<IntakeBudget::Lease> drained;  // dropped last, once the documents are handed on
  const bool ran = assembler.run_draining(drained, [&](SpanAssembler& a) {
    held_before = a.span_count();
    documents = a.drain_documents(now());
    held_after = a.span_count();
  });
  if (!ran) return false;
  if (counts != nullptr) {
    *counts = SweepCounts{};
    for (const std::string& array : documents.arrays) counts->document_bytes += array.size();
    counts->spans_forgotten = held_before - held_after;  // a drain only ever lets spans go
  }
  for (std::string& array : documents.arrays) sink.push(build_otlp_batch(std::move(array)));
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
                                   MonotonicClock now) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  TrimSchedule trims;
  // Each tick is due a period after the one before, not after the end of the last sweep: a sweep
  // that ran late is followed by the ones it missed at once.
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(due);
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    SweepCounts counts;
    if (!sweep_once(*sink, *assembler, now, &counts)) co_return;
    if (trims.tick(counts)) (void)base::return_free_heap();
    due += kSweepPeriod;
  }
}

}  // namespace qb::otlp
