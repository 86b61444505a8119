#pragma once
// The SDK's handshake line and the analysis limits it carries. Every Batch of a connection gets a
// copy of its Hello's max_traces and thresholds.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "json/error.hpp"

namespace qb::protocol {

inline constexpr std::uint64_t kProtocolVersion = 1;

// The limits the issue rules apply to a connection's traces. Milliseconds are compared with
// microsecond durations after multiplying by 1000; counts as they are. No range check: zero and
// negative limits are taken as given.
struct Thresholds {
  std::int64_t n_plus_one = 3;
  std::int64_t slow_sql_ms = 100;
  std::int64_t long_transaction_ms = 500;
  std::int64_t slow_http_ms = 500;
  std::int64_t n_plus_one_min_ms = 5;
  std::int64_t queue_wait_ms = 1000;
  std::int64_t large_result_rows = 1000;

  friend bool operator==(const Thresholds&, const Thresholds&) = default;
};

struct Hello {
  std::uint64_t protocol = 0;
  std::optional<std::int64_t> max_traces;
  Thresholds thresholds;

  friend bool operator==(const Hello&, const Hello&) = default;
};

// Reads one handshake line (its newline included, which is white space to the reader). Object or
// array form; unknown keys skipped; absent fields default, bad ones fail. The version is not
// checked here: {"protocol":2} reads fine and the connection refuses it.
[[nodiscard]] std::expected<Hello, json::Error> read_hello(std::string_view line);

}  // namespace qb::protocol
