#pragma once
// Lines from a file descriptor (standard input), read in blocks. A line longer than the limit is
// skipped up to its line break and reported as such, so that one runaway message costs a bounded
// amount of memory and the lines after it are still read.

#include <cstddef>
#include <string>

namespace qb::mcp {

class LineReader {
 public:
  enum class Status {
    kLine,     // `line` holds the next line, without its line break
    kTooLong,  // a line longer than the limit was skipped
    kEnd,      // end of input (or a read error): nothing more will come
  };

  LineReader(int fd, std::size_t max_line) : fd_(fd), max_line_(max_line) {}

  // Blocks until a whole line, the end of a skipped one, or the end of input. A last line without a
  // line break is a line.
  [[nodiscard]] Status next(std::string& line);

 private:
  // Appends what one read(2) gives; false at the end of input or on an error.
  bool fill();

  int fd_;
  std::size_t max_line_;
  std::string buffer_;       // bytes before begin_ are consumed
  std::size_t begin_ = 0;    // where the next line starts
  std::size_t scanned_ = 0;  // from begin_ up to here no line break
  bool ended_ = false;
};

}  // namespace qb::mcp
