#pragma once
// One zstd compression context, reused for every batch the sender thread spools (and, one per
// thread, for the SDK frames the writer queue packs). Not shared between threads.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace qb::sender {

class ZstdCompressor {
 public:
  static constexpr int kLevel = 3;

  explicit ZstdCompressor(int level = kLevel);

  // The bytes as one whole zstd frame that records its content size. Fails only when zstd does
  // (no memory for the context or the output); the error is zstd's own text.
  [[nodiscard]] std::expected<std::string, std::string> compress(std::string_view bytes);

 private:
  struct FreeContext {
    void operator()(void* context) const;
  };
  std::unique_ptr<void, FreeContext> context_;  // a ZSTD_CCtx; kept out of this header
  int level_;
};

}  // namespace qb::sender
