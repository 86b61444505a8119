#pragma once
// The writer's word to the reads of its process: more waits in its queue than it may leave waiting.
//
// Reads that walk the store in ranges (read/detail/key_ranges.hpp, page_walks.hpp) take CPU time and
// memory bandwidth that the writer then lacks: three clients reading back to back kept a writer that
// stores 800 traces a second alone below that pace, and its queue overflowed (one client did not).
// While the writer says it is behind, each such read pauses after a range for three times as long
// as the range took, so that reads go on at a quarter of their pace (slower, never stopped) until
// the writer has caught up.

#include <chrono>

namespace qb::store {

// Any thread; the writer sets it after each group it writes.
void set_writer_behind(bool behind);
[[nodiscard]] bool writer_behind();

// Between two ranges of a read, the last of which took `range`: while the writer is behind, sleeps
// three times as long (300 ms at most); else returns at once.
void give_way_to_writer(std::chrono::microseconds range);

}  // namespace qb::store
