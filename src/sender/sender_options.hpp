#pragma once
// The cloud sender's knobs. The agent always runs with the defaults below; tests shorten the
// periods so that a retry or a batch deadline passes in milliseconds.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace qb::sender {

// Receives each warning as one whole line, "\n" included. The sender thread and the thread that
// submits traces both call it, so it must be safe to call from two threads.
using LineSink = std::function<void(std::string_view line)>;

// Writes the line to standard error in one call, so lines of two threads never interleave.
void write_to_stderr(std::string_view line);

struct SenderOptions {
  std::chrono::nanoseconds batch_deadline = std::chrono::seconds(5);    // age at which a batch is spooled
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(30);  // one upload, from resolving to the answer
  std::chrono::nanoseconds initial_backoff = std::chrono::seconds(1);   // first retry delay, again after a success
  std::chrono::nanoseconds max_backoff = std::chrono::seconds(300);     // ceiling of the doubled delay
  std::uint64_t spool_limit = 64ull * 1024 * 1024;                      // bytes of spool files kept
  std::size_t queue_capacity = 10'000;                                  // traces waiting for the sender thread
  std::size_t batch_maximum = 2'000;                                    // traces that fill a batch (1..2000)
  LineSink report = write_to_stderr;                                    // where warnings go
};

// The number of traces at which a batch is spooled at once: batch_maximum within 1..2000.
[[nodiscard]] std::size_t batch_size_limit(const SenderOptions& options);

}  // namespace qb::sender
