#include "otlp/intake/sweep.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qb::otlp {

protocol::Batch build_otlp_batch(std::string payload) {
  protocol::Batch batch;  // max_traces absent, default thresholds
  batch.payload = std::move(payload);
  return batch;
}

bool sweep_once(protocol::TraceSink& sink, LockedAssembler& assembler, const MonotonicClock& now) {
  DrainedDocuments documents;
  if (!assembler.run([&](SpanAssembler& a) { documents = a.drain_documents(now()); })) return false;
  for (std::string& array : documents.arrays) sink.push(build_otlp_batch(std::move(array)));
  return true;
}

boost::asio::awaitable<void> sweep(std::shared_ptr<protocol::TraceSink> sink, std::shared_ptr<LockedAssembler> assembler,
                                   MonotonicClock now) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // Each tick is due a period after the one before, not after the end of the last sweep: a sweep
  // that ran late is followed by the ones it missed at once.
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(due);
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    if (!sweep_once(*sink, *assembler, now)) co_return;
    due += kSweepPeriod;
  }
}

}  // namespace qb::otlp
