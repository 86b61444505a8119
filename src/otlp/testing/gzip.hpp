#pragma once
// gzip compression for tests and fuzz seeds: the encoding exporters use for OTLP bodies.

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace qb::otlp::testing {

// One gzip member of the pieces that `next()` gives until it gives an empty one.
template <class NextPiece>
std::string gzip_pieces(int level, NextPiece next) {
  z_stream s{};
  deflateInit2(&s, level, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::string out;
  char buffer[1 << 16];
  int rc = Z_OK;
  do {
    const std::string_view piece = next();
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    s.avail_in = static_cast<uInt>(piece.size());
    const int flush = piece.empty() ? Z_FINISH : Z_NO_FLUSH;
    do {
      s.next_out = reinterpret_cast<Bytef*>(buffer);
      s.avail_out = sizeof buffer;
      rc = deflate(&s, flush);
      out.append(buffer, sizeof buffer - s.avail_out);
    } while (s.avail_out == 0);
  } while (rc != Z_STREAM_END);
  deflateEnd(&s);
  return out;
}

inline std::string gzip(std::string_view data) {
  return gzip_pieces(Z_BEST_SPEED, [&] {
    const std::string_view piece = data.substr(0, 1 << 20);
    data.remove_prefix(piece.size());
    return piece;
  });
}

// A member of `size` zero bytes, made without holding them: a small body that inflates to a large
// output (a gzip bomb, once `size` is large).
inline std::string gzip_of_zeros(std::size_t size) {
  static const std::string zeros(1 << 20, '\0');
  return gzip_pieces(Z_BEST_SPEED, [&] {
    const std::size_t piece = std::min(size, zeros.size());
    size -= piece;
    return std::string_view(zeros.data(), piece);
  });
}

}  // namespace qb::otlp::testing
