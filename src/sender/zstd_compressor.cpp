/*
 * Packs bytes into a zstd frame with a context made once in the constructor and reused by each
 * call; a failed allocation surfaces only in compress.
 */
#include "sender/zstd_compressor.hpp"

#include <zstd.h>

namespace qb::sender {

void ZstdCompressor::FreeContext::operator()(void* context) const { ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(context)); }

ZstdCompressor::ZstdCompressor(int level) : context_(ZSTD_createCCtx()), level_(level) {}

std::expected<std::string, std::string> ZstdCompressor::compress(std::string_view bytes) {
  if (!context_) return std::unexpected(std::string("zstd: can't allocate a compression context"));
  // Sized for the worst case, so incompressible input fits too; the surplus is cut below.
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  const std::size_t written = ZSTD_compressCCtx(static_cast<ZSTD_CCtx*>(context_.get()), out.data(), out.size(),
                                                bytes.data(), bytes.size(), level_);
  // The result is either a size or an error code, so it must be tested before resize.
  if (ZSTD_isError(written)) return std::unexpected(std::string("zstd: ") + ZSTD_getErrorName(written));
  out.resize(written);
  return out;
}

}  // namespace qb::sender
