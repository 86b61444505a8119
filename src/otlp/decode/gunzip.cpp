#include "otlp/decode/gunzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace qb::otlp {
namespace {

// inflateEnd for every way out.
class Inflater {
 public:
  Inflater() = default;
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() {
    if (ready_) inflateEnd(&stream_);
  }
  bool init() {
    // 16 + 15: a gzip wrapper only (a zlib or raw stream is an error), the largest window.
    ready_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK;
    return ready_;
  }
  z_stream& stream() { return stream_; }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

// Output grows by doubling from a first guess, so that a body that expands a lot does not start with
// a 64 MiB allocation, nor a large one with many small steps. The guess is the size the gzip
// trailer claims, which an honest body tells exactly; it is believed only up to the limit and to
// what deflate can expand to at most (1,032 bytes per byte), so a lying trailer costs no more.
constexpr std::size_t kFirstOutput = 64 * 1024;
constexpr std::size_t kMaxDeflateRatio = 1032;

std::size_t first_output_size(std::string_view data, std::size_t hard_cap) {
  std::size_t guess = std::max(kFirstOutput, data.size() * 4);
  if (data.size() >= 18) {  // a header and a trailer at least
    const auto* t = reinterpret_cast<const unsigned char*>(data.data() + data.size() - 4);
    const std::size_t claimed = t[0] | t[1] << 8 | t[2] << 16 | static_cast<std::size_t>(t[3]) << 24;
    if (claimed > 0 && claimed / kMaxDeflateRatio <= data.size()) guess = claimed + 1;
  }
  return std::min(hard_cap, guess);
}

// Sets the size without writing the bytes: inflate writes them before anything reads them.
void grow(std::string& out, std::size_t size) {
  out.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
}

}  // namespace

std::expected<std::string, GunzipError> gunzip_first_member(std::string_view data, std::size_t limit) {
  using Kind = GunzipError::Kind;
  if (data.size() > std::numeric_limits<uInt>::max()) return std::unexpected(GunzipError{Kind::kTooLarge, {}});
  Inflater inflater;
  if (!inflater.init()) return std::unexpected(GunzipError{Kind::kInvalid, "out of memory"});
  z_stream& s = inflater.stream();
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());

  // One byte past the limit is room enough to learn that the data goes on beyond it.
  const std::size_t hard_cap = limit + 1;
  std::string out;
  std::size_t produced = 0;
  grow(out, first_output_size(data, hard_cap));
  for (;;) {
    if (produced == out.size()) {
      if (out.size() == hard_cap) return std::unexpected(GunzipError{Kind::kTooLarge, {}});
      grow(out, std::min(hard_cap, out.size() * 2));
    }
    const std::size_t room = std::min<std::size_t>(out.size() - produced, std::numeric_limits<uInt>::max());
    s.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    s.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&s, Z_NO_FLUSH);
    produced += room - s.avail_out;
    if (produced > limit) return std::unexpected(GunzipError{Kind::kTooLarge, {}});
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR) {
      if (s.avail_out == 0) continue;  // the output was full: grow it
      // No progress with room to write: the input ended inside the member.
      return std::unexpected(GunzipError{Kind::kInvalid, "unexpected end of file"});
    }
    if (rc == Z_MEM_ERROR) return std::unexpected(GunzipError{Kind::kInvalid, "out of memory"});
    return std::unexpected(GunzipError{Kind::kInvalid, s.msg != nullptr ? s.msg : "corrupt gzip stream"});
  }
  out.resize(produced);
  return out;
}

}  // namespace qb::otlp
