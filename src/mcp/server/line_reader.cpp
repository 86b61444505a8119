#include "mcp/server/line_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qb::mcp {
namespace {

constexpr std::size_t kBlock = 64 * 1024;

}  // namespace

bool LineReader::fill() {
  if (ended_) return false;
  // Consumed lines are dropped only before a read, once per block rather than once per line.
  buffer_.erase(0, begin_);
  scanned_ -= begin_;
  begin_ = 0;
  const std::size_t old_size = buffer_.size();
  buffer_.resize(old_size + kBlock);
  ssize_t got = 0;
  do {
    got = ::read(fd_, buffer_.data() + old_size, kBlock);
  } while (got < 0 && errno == EINTR);
  buffer_.resize(old_size + (got > 0 ? static_cast<std::size_t>(got) : 0));
  if (got <= 0) ended_ = true;
  return got > 0;
}

LineReader::Status LineReader::next(std::string& line) {
  bool skipping = false;
  for (;;) {
    const std::size_t end = buffer_.find('\n', std::max(scanned_, begin_));
    if (end != std::string::npos) {
      if (!skipping) line.assign(buffer_, begin_, end - begin_);
      begin_ = end + 1;
      scanned_ = begin_;
      return skipping ? Status::kTooLong : Status::kLine;
    }
    scanned_ = buffer_.size();
    if (buffer_.size() - begin_ > max_line_) {
      skipping = true;  // drop what came so far; the line's end is still to be found
      buffer_.clear();
      begin_ = 0;
      scanned_ = 0;
    }
    if (!fill()) {
      if (skipping) return Status::kTooLong;
      if (buffer_.size() == begin_) return Status::kEnd;
      line.assign(buffer_, begin_, std::string::npos);
      begin_ = buffer_.size();
      scanned_ = begin_;
      return Status::kLine;
    }
  }
}

}  // namespace qb::mcp
