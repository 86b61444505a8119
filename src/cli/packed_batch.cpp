#include "cli/packed_batch.hpp"

#include <zstd.h>

#include <memory>
#include <utility>

namespace qb::cli {

namespace {

struct FreeContext {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

// One context a thread: frames are packed on the I/O threads, each with its own, so that a frame
// costs no context's allocation.
ZSTD_CCtx* thread_context() {
  thread_local const std::unique_ptr<ZSTD_CCtx, FreeContext> context(ZSTD_createCCtx());
  return context.get();
}

}  // namespace

std::optional<PackedBatch> pack_batch(const protocol::Batch& batch) {
  ZSTD_CCtx* context = thread_context();
  if (context == nullptr) return std::nullopt;
  std::string packed(ZSTD_compressBound(batch.payload.size()), '\0');
  const std::size_t written =
      ZSTD_compressCCtx(context, packed.data(), packed.size(), batch.payload.data(), batch.payload.size(), 1);
  if (ZSTD_isError(written) || written >= batch.payload.size()) return std::nullopt;
  packed.resize(written);
  packed.shrink_to_fit();  // the point is the memory: the bound above is larger than the frame
  return PackedBatch{protocol::Batch{batch.max_traces, batch.thresholds, std::move(packed)}, batch.payload.size()};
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
