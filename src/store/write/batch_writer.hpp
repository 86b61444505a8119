#pragma once
// Writing batches of analysed traces, and rotation. A batch is written whole or not at all: readers,
// and the file after a crash, see all of its traces or none. Rotation keeps the store at its trace limit:
// whenever a tenth of the limit (at least 1) has been written since the last pruning, every trace
// but the newest (by start) up to the limit is deleted with all its rows, in the same transaction;
// past 1,000 traces (kMostPrunedAtOnce) the oldest 1,000 are, and each next transaction goes on
// with the rest, the counter staying until none is left.
// Issues are never pruned: an issue keeps its counts after its traces are gone. The names of the
// log records' attributes that log_extra_keys counts follow every record written and deleted, in the
// same transaction (log_extra_keys.hpp).

#include <expected>
#include <span>
#include <vector>

#include "protocol/trace.hpp"
#include "store/store_error.hpp"
#include "store/write/store_file.hpp"

namespace qb::store {

// Writes the traces in order, each with every derived row (write_trace), then prunes when due, then
// commits. The transaction waits for the write lock up to the busy time-out (5 s) when another
// connection writes. On any error the whole batch is rolled back and the first error returned; the
// rotation counter then keeps only increases of a batch that got as far as pruning. After the
// commit the log is checked (LogBound::check): past its limit the writer waits for older readers,
// for a bounded time, and empties it; the batch counts as written either way. Writer thread only.
[[nodiscard]] std::expected<void, StoreError> write_batch(Store& store, std::span<const protocol::ReceivedTrace> traces);

// write_batch for several batches in one transaction: a writer that is behind writes what waits in
// its queue with one commit, which appends each page that the batches share to the log once instead
// of once a batch (a third of the log's bytes for ten frames of five traces, and half the time).
// Each batch is written as write_batch would: one that fails is rolled back alone, and the others
// are written. The batches go straight into the transaction; only when one of them fails is the
// transaction rolled back and written again, each batch in a savepoint of its own (a savepoint
// keeps a copy of every page its batch changes first, which costs the writer a quarter of its time
// on a large store). Readers see the batches of one call together. The
// outcomes, one a batch in order, are all the same error when the transaction itself fails (it
// cannot begin or commit, or an error such as a full disk takes it back). Writer thread only.
[[nodiscard]] std::vector<std::expected<void, StoreError>> write_batches(
    Store& store, std::span<const std::span<const protocol::ReceivedTrace>> batches);

}  // namespace qb::store
