#pragma once
// What one run of the cloud sender did with the traces handed to it, printed at exit.

#include <cstdint>

namespace qb::sender {

struct SenderCounts {
  std::uint64_t sent = 0;     // traces in files the cloud accepted during this run
  std::uint64_t dropped = 0;  // lost: full queue, unspoolable or unreadable batches, refused or evicted files
  std::uint64_t waiting = 0;  // traces in the spool files left for the next start

  friend bool operator==(const SenderCounts&, const SenderCounts&) = default;
};

}  // namespace qb::sender
