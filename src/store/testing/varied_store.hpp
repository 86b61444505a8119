#pragma once
// For the tests that hold a quick read to its plain SQL: a store with every kind of trace and with
// the coincidences that decide orders and picks (equal totals, equal starts, equally frequent
// origins, several services and roles, cache hits and misses, W3C calls between services, logs with
// extra attributes), written by the real writer.

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "json/value.hpp"
#include "store/read/cursor_page.hpp"
#include "store/read/written_store.hpp"
#include "store/store_error.hpp"

namespace qb::store::testing {

// The start of the varied traces (µs since the epoch): 2024-06-10T06:13:20Z.
inline constexpr std::int64_t kVariedT0 = 1'718'000'000'000'000;

// Trace n as a JSON document, the same on every run; traces 2k and 2k + 1 share their start.
[[nodiscard]] std::string varied_trace(int n);

// The read corpus and `count` varied traces, written in batches of 50.
void write_varied_store(WrittenStore& store, int count);

// A quick read's answer against its plain SQL's: the same bytes, or the same error.
[[nodiscard]] ::testing::AssertionResult same_answer(const std::expected<json::Object, StoreError>& quick,
                                                     const std::expected<json::Object, StoreError>& plain);
[[nodiscard]] ::testing::AssertionResult same_answer(const std::expected<std::vector<json::Object>, StoreError>& quick,
                                                     const std::expected<std::vector<json::Object>, StoreError>& plain);

// The text of `read`'s answer with whole statements (ScopedWholeStatements) against its texts with
// ranges of 1, 2 and 3 entries and in one range: success when all are the same, else the first that
// differs beside the whole one.
[[nodiscard]] ::testing::AssertionResult same_in_ranges(const std::function<std::string()>& read);

// Every page of a paged read as one text, from the first (no `before`) on through each page's next:
// the rows and the next of each page, or the error that ended it.
[[nodiscard]] std::string every_page(
    const std::function<std::expected<CursorPage, StoreError>(std::optional<std::int64_t> before)>& page);

// Runs `check` on the store as written ("as written"), then stores each odd value (the SQL of each
// change, run on `connection`, as another writer of the file might) and runs it again, with the
// change's name. A change SQLite refuses is a test failure.
using StoreChange = std::pair<const char*, const char*>;  // name, SQL
void after_each_change(sqlite::Connection& connection, std::span<const StoreChange> changes,
                       const std::function<void(const std::string& when)>& check);

}  // namespace qb::store::testing
