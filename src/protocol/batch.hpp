#pragma once
// What an SDK connection (one frame) or the OTLP receiver (one sweep) hands to the writer thread,
// and the sink they hand it through.

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/hello.hpp"

namespace qb::protocol {

struct Batch {
  std::optional<std::int64_t> max_traces;  // from the connection's Hello; never set by OTLP
  Thresholds thresholds;
  std::string payload;  // one JSON array of trace documents, not yet parsed
};

// Where producers put batches. Neither call ever blocks. Called from any thread; shared by
// std::shared_ptr among the SDK connections and the OTLP receiver.
class TraceSink {
 public:
  virtual ~TraceSink() = default;
  // For a producer that cannot wait (an SDK connection): a batch that cannot be taken is dropped
  // (and counted) by the sink.
  virtual void push(Batch batch) = 0;
  // For a producer that has answered for its traces already (the OTLP sweep): true when the sink
  // took the batch; false when it has no room now, the batch left in `batch` for the producer to
  // keep and offer again. Once nothing is left to take batches (the writer has ended) every batch
  // is taken, and dropped as push() drops it.
  virtual bool offer(Batch& batch) = 0;
};

}  // namespace qb::protocol
