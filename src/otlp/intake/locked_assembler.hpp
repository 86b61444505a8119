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

#include "otlp/assemble/span_assembler.hpp"

namespace qb::otlp {

class LockedAssembler {
 public:
  // Runs `operation(SpanAssembler&)` under the lock and returns true; returns false without running
  // it when the lock is poisoned. An exception thrown by the operation poisons the lock and goes on
  // to the caller.
  template <class Operation>
  bool run(Operation&& operation) {
    const std::lock_guard lock(mutex_);
    if (poisoned_) return false;
    try {
      std::forward<Operation>(operation)(assembler_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
    return true;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;     // guarded by mutex_
  SpanAssembler assembler_;  // guarded by mutex_
};

}  // namespace qb::otlp
