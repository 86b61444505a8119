#pragma once
// For the tests that hold a quick read to its plain SQL: a store with every kind of trace and with
// the coincidences that decide orders and picks (equal totals, equal starts, equally frequent
// origins, several services and roles, cache hits and misses, W3C calls between services, logs with
// extra attributes), written by the real writer.

#include <cstdint>
#include <string>

#include "store/read/written_store.hpp"

namespace qb::store::testing {

// The start of the varied traces (µs since the epoch): 2024-06-10T06:13:20Z.
inline constexpr std::int64_t kVariedT0 = 1'718'000'000'000'000;

// Trace n as a JSON document, the same on every run; traces 2k and 2k + 1 share their start.
[[nodiscard]] std::string varied_trace(int n);

// The read corpus and `count` varied traces, written in batches of 50.
void write_varied_store(WrittenStore& store, int count);

}  // namespace qb::store::testing
