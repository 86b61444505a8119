#include "cli/packed_batch.hpp"

#include <zstd.h>

#include <utility>

#include "sender/zstd_compressor.hpp"

namespace qb::cli {

std::optional<PackedBatch> pack_batch(const protocol::Batch& batch) {
  // One context a thread, at zstd's fastest level: frames are packed on the I/O threads, and a
  // frame then costs no context's allocation.
  thread_local sender::ZstdCompressor compressor(1);
  auto packed = compressor.compress(batch.payload);
  if (!packed || packed->size() >= batch.payload.size()) return std::nullopt;
  packed->shrink_to_fit();  // the point is the memory: the buffer was sized for the worst case
  return PackedBatch{protocol::Batch{batch.max_traces, batch.thresholds, std::move(*packed)}, batch.payload.size()};
}

std::expected<protocol::Batch, std::string> unpack_batch(PackedBatch packed) {
  std::string payload(packed.size, '\0');
  const std::size_t written =
      ZSTD_decompress(payload.data(), payload.size(), packed.batch.payload.data(), packed.batch.payload.size());
  if (ZSTD_isError(written)) return std::unexpected(std::string(ZSTD_getErrorName(written)));
  if (written != packed.size) return std::unexpected(std::string("the unpacked frame is shorter than it was"));
  packed.batch.payload = std::move(payload);
  return std::move(packed.batch);
}

}  // namespace qb::cli
