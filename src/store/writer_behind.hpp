#pragma once
// The writer's word to the reads of its process: more waits in its queue than it may leave waiting.
//
// Reads that walk the store in ranges (read/detail/key_ranges.hpp, page_walks.hpp) take CPU time and
// memory bandwidth that the writer then lacks: three clients reading back to back kept a writer that
// stores 800 traces a second alone below that pace, and its queue overflowed (one client did not).
// While the writer says it is behind, each such read pauses after a range for three times as long
// as the range took, so that reads go on at a quarter of their pace (slower, never stopped) until
// the writer has caught up; while its queue is half full, seven times (an eighth of their pace). And
// they take turns: one range of all the process's reads runs at a time, and its pause is part of
// its turn, so that however many clients read back to back, together they take at most a quarter
// (an eighth) of a core from the writer: three readers pacing apart took three quarters, and the
// writer kept only 85 % of its pace.

#include <chrono>
#include <cstdint>

namespace qb::store {

enum class WriterLag : std::uint8_t {
  kNone,
  kBehind,     // more waits in its queue than it may leave waiting
  kFarBehind,  // its queue is half full
};

// Any thread; the writer sets it after each group it writes.
void set_writer_lag(WriterLag lag);

// One range of a read: constructed before the range's statements, given_way after them. While the
// writer is behind, construction waits for the process's one turn at reading (unless this thread
// holds it already: a walk nested in another's range), and the turn is held until destruction.
class ReadTurn {
 public:
  ReadTurn();
  ReadTurn(const ReadTurn&) = delete;
  ReadTurn& operator=(const ReadTurn&) = delete;
  ~ReadTurn();

  // After the range, which took `range`: while the writer is behind, sleeps three times as long
  // (300 ms at most), seven times while it is far behind (700 ms at most), within the turn if this
  // holds it; else returns at once.
  void give_way(std::chrono::microseconds range);

 private:
  bool holds_ = false;
};

}  // namespace qb::store
