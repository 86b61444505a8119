#pragma once
// Opening the store at start-up while another process may hold it. A reader of another process
// (an MCP server, an SDK) can keep the store busy for longer than one open waits (its busy
// time-out, 5 s): a checkpoint of a large log, a long write. An agent restarted after a crash must
// not give up then, or the SDKs have no agent until somebody starts it again, so start-up tries
// again until a minute has passed, saying once why it has not started yet.

#include <chrono>
#include <expected>
#include <functional>

#include "cli/error_log.hpp"
#include "store/store_error.hpp"
#include "store/write/store_file.hpp"

namespace qb::cli {

// The line printed once when the first try found the store busy.
inline constexpr std::string_view kWaitingForStore = "quillbrook-agent: waiting for the store (another process holds it)";

// How long and how start-up waits. The clock and the sleep are the test's to replace.
struct StoreWait {
  using Clock = std::chrono::steady_clock;
  // Counted from the first try; a try that starts before it ends may itself wait its busy time-out.
  Clock::duration budget = std::chrono::seconds(60);
  Clock::duration pause = std::chrono::milliseconds(200);  // between a busy try and the next
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<void(Clock::duration)> sleep;  // empty: std::this_thread::sleep_for
};

// Whether the store failed only because another connection holds it (SQLite's busy or locked).
[[nodiscard]] bool store_is_busy(const store::StoreError& error);

// Calls `open` until it succeeds, fails for another reason than a busy store, or the budget is
// spent; returns the last outcome, so that a store still busy at the end fails with the open's own
// error. Writes kWaitingForStore to `log` once, at the first busy try. Blocks the calling thread.
using StoreOpener = std::function<std::expected<store::Store, store::StoreError>()>;
[[nodiscard]] std::expected<store::Store, store::StoreError> open_store_when_free(const StoreOpener& open,
                                                                                  const ErrorLog& log,
                                                                                  const StoreWait& wait = {});

}  // namespace qb::cli
