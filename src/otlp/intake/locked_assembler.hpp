#pragma once
// The span assembler behind the one lock that the agent's own code takes, shared by every OTLP
// request and the sweep task.
//
// The lock is held for one whole ingest (a request) or one whole drain (a sweep) and nothing else:
// bodies are read and decoded before it is taken, batches written and handed on after. It is a
// blocking lock; both holders are short and never wait for I/O while holding it.
//
// Poisoning: an operation that ends by an exception while holding the lock (out of memory part-way
// through a flush) may have left the assembler half-changed, so the lock is marked poisoned for
// the life of the process; every later operation is refused (and its caller carries on as if it had
// been done: requests are still answered, the sweep ends).

#include <mutex>
#include <utility>
#include <vector>

#include "otlp/assemble/span_assembler.hpp"
#include "otlp/intake/intake_budget.hpp"

namespace qb::otlp {

class LockedAssembler {
 public:
  // Runs `operation(SpanAssembler&)` under the lock and returns true; returns false without running
  // it when the lock is poisoned. An exception thrown by the operation poisons the lock and goes on
  // to the caller.
  template <class Operation>
  bool run(Operation&& operation) {
    const std::lock_guard lock(mutex_);
    return run_locked(std::forward<Operation>(operation));
  }

  // run() for a request's ingest that keeps the request's budget lease until the next drain: the
  // spans it filed count against the budget until the sweep has turned them into documents, so
  // that the traces collecting between two sweeps are bounded by the budget too. A poisoned lock
  // drops the lease at once.
  template <class Operation>
  bool run_keeping(IntakeBudget::Lease lease, Operation&& operation) {
    const std::lock_guard lock(mutex_);
    if (!run_locked(std::forward<Operation>(operation))) return false;
    kept_.push_back(std::move(lease));
    return true;
  }

  // run() for a drain: hands back in `drained` the leases kept before it, which the caller drops
  // outside the lock (dropping them wakes the requests that wait for the budget).
  template <class Operation>
  bool run_draining(std::vector<IntakeBudget::Lease>& drained, Operation&& operation) {
    const std::lock_guard lock(mutex_);
    if (!run_locked(std::forward<Operation>(operation))) return false;
    drained = std::move(kept_);
    kept_.clear();
    return true;
  }

 private:
  template <class Operation>
  bool run_locked(Operation&& operation) {
    if (poisoned_) return false;
    try {
      std::forward<Operation>(operation)(assembler_);
    } catch (...) {
      poisoned_ = true;
      kept_.clear();
      throw;
    }
    return true;
  }

  std::mutex mutex_;
  bool poisoned_ = false;                    // guarded by mutex_
  SpanAssembler assembler_;                  // guarded by mutex_
  std::vector<IntakeBudget::Lease> kept_;    // guarded by mutex_: of requests filed since the last drain
};

}  // namespace qb::otlp
