#pragma once
// Decompression of gzip-encoded OTLP bodies, with a bound on what it will hold.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace qb::otlp {

struct GunzipError {
  enum class Kind {
    kInvalid,   // not gzip, corrupt, or cut short: `message` says how
    kTooLarge,  // more than the limit would come out; decompression stopped there
  };
  Kind kind = Kind::kInvalid;
  std::string message;  // the decoder's own words: "incorrect header check", "unexpected end of file", ...
};

// Decompresses the first gzip member of `data`; whatever follows it is not read. Holds at most
// `limit` + 1 bytes of output at any time, however much the input claims (a gzip bomb costs at
// most that): output beyond `limit` bytes is kTooLarge.
[[nodiscard]] std::expected<std::string, GunzipError> gunzip_first_member(std::string_view data, std::size_t limit);

}  // namespace qb::otlp
