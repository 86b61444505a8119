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

// Where producers put batches. push() never blocks and never fails towards the producer: a batch
// that cannot be taken is dropped (and counted) by the sink. Called from any thread; shared by
// std::shared_ptr among the SDK connections and the OTLP receiver.
class TraceSink {
 public:
  virtual ~TraceSink() = default;
  virtual void push(Batch batch) = 0;
};

}  // namespace qb::protocol
