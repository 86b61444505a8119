#pragma once
// SDK frames that wait in the writer queue compressed. While the writer is behind (rotation deleting
// a tenth of a large store slows it for tens of seconds), frames of some 80 KB pile up by the
// thousand and make most of the agent's memory; compressed with zstd's fastest level they take a
// fraction of it, for a millisecond or less of the connection's time per frame and less of the
// writer's to unpack.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "protocol/batch.hpp"

namespace qb::cli {

// Past this much payload in the writer queue, the sink packs the SDK frames it adds; below it
// frames go in as they came, at no cost (a writer keeping up holds a few frames at most).
inline constexpr std::size_t kPackFromBytes = std::size_t{16} << 20;

// A batch whose payload is one zstd frame of a payload of `size` bytes.
struct PackedBatch {
  protocol::Batch batch;
  std::size_t size = 0;
};

// The batch with its payload compressed; nothing when zstd fails (no memory) or the payload would
// not shrink, the caller then queueing the batch as it is. Any thread.
[[nodiscard]] std::optional<PackedBatch> pack_batch(const protocol::Batch& batch);

// The batch as it came, or zstd's reason it cannot be had back.
[[nodiscard]] std::expected<protocol::Batch, std::string> unpack_batch(PackedBatch packed);

}  // namespace qb::cli
