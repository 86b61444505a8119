#include "store/write/log_bound.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "store/read/store_reader.hpp"
#include "store/testing/store_test_support.hpp"
#include "store/write/batch_writer.hpp"
#include "store/write/store_file.hpp"

namespace qb::store {
namespace {

using namespace std::chrono_literals;
using testing::received;
using testing::scalar;
using testing::trace_doc;

constexpr std::int64_t kSmallLimit = 1 << 20;

// A limit 64 times smaller than the agent's, and waits and pauses to match: a writer as fast as this test's
// would add tens of MiB during a pause of a second after a read that was held up (a loaded machine,
// a sanitizer), which the agent's 64 MiB limit takes in its stride and 1 MiB does not.
LogPacing small_pacing() {
  LogPacing pacing;
  pacing.limit_bytes = kSmallLimit;
  pacing.first_wait = std::chrono::milliseconds(250);  // the reads hold their snapshots 30 ms
  pacing.first_pause = std::chrono::milliseconds(20);
  return pacing;
}

std::int64_t file_size_or_zero(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  return ec ? 0 : static_cast<std::int64_t>(size);
}

// Reads as the console makes them, back to back on each thread, each on a connection of its own
// that holds its snapshot for `hold`: with two threads started half a read apart, a read is always
// running, and each one starts before the previous one ends.
class OverlappingReads {
 public:
  OverlappingReads(const std::filesystem::path& file, int threads, std::chrono::milliseconds hold) {
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([this, file, hold, t, threads] {
        std::this_thread::sleep_for(hold * t / threads);
        while (!stop_.load()) {
          auto db = open_reader(file);
          if (!db) continue;
          if (db->execute("BEGIN; SELECT count(*) FROM traces;", "read").has_value()) {
            reads_.fetch_add(1);
            std::this_thread::sleep_for(hold);
          }
          (void)db->execute("COMMIT", "end the read");
        }
      });
    }
  }
  ~OverlappingReads() {
    stop_.store(true);
    for (std::thread& t : threads_) t.join();
  }
  [[nodiscard]] int reads() const { return reads_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> reads_{0};
  std::vector<std::thread> threads_;
};

// ~40 KB per trace: the log grows by the documents' pages, quickly enough for a test.
std::vector<protocol::ReceivedTrace> heavy_batch(int first, int count) {
  std::vector<protocol::ReceivedTrace> batch;
  const std::string pad(40'000, 'x');
  for (int n = first; n < first + count; ++n) {
    batch.push_back(received(trace_doc(fmt::format("T{:05}", n), 1000 + n, fmt::format(R"("attrs": {{"pad": "{}{}"}})", n, pad))));
  }
  return batch;
}

TEST(LogBound, TheLogStaysBoundedWhileReadsNeverPause) {
  const testing::TempDir dir;
  const auto file = dir.path() / "traces.sqlite3";
  const auto log = dir.path() / "traces.sqlite3-wal";
  auto store = open_store(file);
  ASSERT_TRUE(store.has_value()) << store.error().text();
  store->set_max_traces(1'000'000);
  store->log().set_pacing(small_pacing());

  constexpr int kBatches = 125;
  constexpr int kPerBatch = 10;  // 125 batches of ~400 KB: 50 MB
  std::int64_t largest = 0;
  int reads_during_writes = 0;
  {
    OverlappingReads reads(file, 3, 30ms);
    for (int i = 0; i < 5000 && reads.reads() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GT(reads.reads(), 0);
    for (int b = 0; b < kBatches; ++b) {
      auto written = write_batch(*store, heavy_batch(b * kPerBatch, kPerBatch));
      ASSERT_TRUE(written.has_value()) << written.error().text();
      largest = std::max(largest, file_size_or_zero(log));
    }
    reads_during_writes = reads.reads();
  }
  EXPECT_GT(reads_during_writes, 3);
  // Without the bound the log holds all ~50 MB written.
  EXPECT_LT(largest, 4 * kSmallLimit) << "the log reached " << largest << " bytes";
  auto reader = testing::connect(file);
  EXPECT_EQ(scalar(reader, "SELECT count(*) FROM traces"), kBatches * kPerBatch);
}

// The writer's commits leave the copying back to the copier, on a thread and a connection of its
// own: once the commits have added 1,000 frames, the rows are in the store file itself, although
// no checkpoint ran on the writer's connection (its limit is far away).
TEST(LogBound, TheCopierCopiesTheLogBackBesideTheWriter) {
  const testing::TempDir dir;
  const auto file = dir.path() / "traces.sqlite3";
  auto store = open_store(file);
  ASSERT_TRUE(store.has_value()) << store.error().text();
  store->set_max_traces(1'000'000);
  LogPacing pacing;
  pacing.limit_bytes = std::int64_t{1} << 30;
  store->log().set_pacing(pacing);
  const std::int64_t empty_store = file_size_or_zero(file);

  for (int b = 0; store->log().log_bytes() < 5 * kSmallLimit; ++b) {
    ASSERT_TRUE(write_batch(*store, heavy_batch(b * 10, 10)).has_value());
  }
  const LogCopier* copier = store->log().copier();
  ASSERT_NE(copier, nullptr) << "asked for at 1,000 frames";
  for (int i = 0; i < 500 && copier->copies() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(copier->copies(), 0);
  EXPECT_GT(file_size_or_zero(file), empty_store + 2 * kSmallLimit) << "the log's pages are in the store file";
  EXPECT_GT(store->log().log_bytes(), 5 * kSmallLimit) << "and the writer's log was never emptied";
}

// The writer holds the copier while its own checkpoint tries: both take SQLite's checkpoint lock,
// and a checkpoint that meets another is refused at once, so copies that follow one another closely
// would keep the writer's from ever starting. Requests made meanwhile are served after the release.
TEST(LogBound, AHeldCopierBeginsNoCopyUntilReleased) {
  const testing::TempDir dir;
  const auto file = dir.path() / "traces.sqlite3";
  ASSERT_TRUE(open_store(file).has_value());
  LogCopier copier(file.string());
  copier.hold();
  copier.request();
  copier.request();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(copier.copies(), 0) << "no copy begins while held";
  copier.release();
  for (int i = 0; i < 500 && copier.copies() == 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(copier.copies(), 1) << "the requests made meanwhile, served by one copy";
}

// A reader that never ends (another process's) holds the log: each checkpoint gives up at its
// deadline, the batches are stored all the same, and the next try waits for its pause. A writer
// with batches waiting gives way instead, before or during the wait, and tries again after its next
// batch.
TEST(LogBound, AReaderThatNeverEndsCostsOneBoundedWaitAtATimeAndNoneWhenTheWriterIsBehind) {
  const testing::TempDir dir;
  const auto file = dir.path() / "traces.sqlite3";
  auto store = open_store(file);
  ASSERT_TRUE(store.has_value()) << store.error().text();
  LogPacing pacing;  // the agent's waits and pauses
  pacing.limit_bytes = kSmallLimit;
  store->log().set_pacing(pacing);
  sqlite3* db = store->connection().get();

  auto endless = open_reader(file);
  ASSERT_TRUE(endless.has_value());
  ASSERT_TRUE(write_batch(*store, heavy_batch(0, 1)).has_value());
  ASSERT_TRUE(endless->execute("BEGIN; SELECT count(*) FROM traces;", "hold a snapshot").has_value());
  ASSERT_TRUE(write_batch(*store, heavy_batch(1, 20)).has_value());  // past the limit: its check waited
  ASSERT_GT(store->log().log_bytes(), kSmallLimit);

  // The batch's own check waited 0.5 s and paused for 1 s; the next waits 1 s and pauses for 2 s.
  const auto t0 = LogBound::Clock::now();
  EXPECT_EQ(store->log().check(db, t0), LogCheck::kPaused) << "the batch's own check gave up just now";
  EXPECT_EQ(store->log().check(db, t0 + 1500ms), LogCheck::kBusy);  // waits until 2.5 s, pauses until 4.5 s
  EXPECT_EQ(store->log().check(db, t0 + 4s), LogCheck::kPaused);
  ASSERT_TRUE(write_batch(*store, heavy_batch(21, 1)).has_value());
  EXPECT_GT(store->log().log_bytes(), kSmallLimit);

  // Past the pause the next check would wait 2 s, but the queue fills while it waits.
  int asked = 0;
  store->log().set_writer(WriterSide{[&asked] { return ++asked > 3; }});
  EXPECT_EQ(store->log().check(db, t0 + 4600ms), LogCheck::kGaveWay);
  EXPECT_EQ(asked, 4) << "asked before the wait and at each retry of it";
  EXPECT_EQ(store->log().check(db, t0 + 4600ms), LogCheck::kGaveWay) << "no pause after giving way: tried, and behind";
  EXPECT_EQ(asked, 5) << "behind before the wait: not even begun";

  store->log().set_writer({});
  ASSERT_TRUE(endless->execute("COMMIT", "end the read").has_value());
  EXPECT_EQ(store->log().check(db, t0 + 10s), LogCheck::kEmptied);
  EXPECT_EQ(store->log().log_bytes(), 0);
  EXPECT_EQ(file_size_or_zero(dir.path() / "traces.sqlite3-wal"), 0);
  EXPECT_EQ(store->log().check(db, t0 + 10s), LogCheck::kWithinLimit);
  auto reader = testing::connect(file);
  EXPECT_EQ(scalar(reader, "SELECT count(*) FROM traces"), 22);
}

// A writer that stays behind (traces come faster than it keeps) gives way while the log is small,
// but past the most the log may hold its checkpoint runs all the same; after one that ran out of
// time (a reader that never ends) it gives way again until the log has grown by the limit, then by
// twice that.
TEST(LogBound, AWriterThatStaysBehindStillEmptiesALogPastItsMost) {
  const testing::TempDir dir;
  const auto file = dir.path() / "traces.sqlite3";
  auto store = open_store(file);
  ASSERT_TRUE(store.has_value()) << store.error().text();
  store->log().set_writer(WriterSide{[] { return true; }});
  sqlite3* db = store->connection().get();

  // The batches' own checks give way while the most is out of reach; the test then lowers it.
  LogPacing pacing = small_pacing();
  pacing.most_bytes = std::int64_t{1} << 40;
  int written = 0;
  const auto write_past = [&](std::int64_t bytes) {
    store->log().set_pacing(pacing);
    while (store->log().log_bytes() <= bytes) {
      ASSERT_TRUE(write_batch(*store, heavy_batch(written, 5)).has_value());
      written += 5;
    }
    LogPacing lowered = pacing;
    lowered.most_bytes = 2 * kSmallLimit;
    store->log().set_pacing(lowered);
  };

  write_past(kSmallLimit);
  ASSERT_LE(store->log().log_bytes(), 2 * kSmallLimit);
  EXPECT_EQ(store->log().check(db), LogCheck::kGaveWay) << "past the limit, within the most";

  write_past(2 * kSmallLimit);
  {
    // A wait that a machine starved by a sanitizer and a full test run still ends within: the
    // 30 ms reads are then far slower, and the point here is only that they do end.
    LogPacing patient = pacing;
    patient.most_bytes = 2 * kSmallLimit;
    patient.first_wait = std::chrono::seconds(10);
    store->log().set_pacing(patient);
    const OverlappingReads reads(file, 2, std::chrono::milliseconds(30));
    EXPECT_EQ(store->log().check(db), LogCheck::kEmptied) << "short reads end within the wait";
  }
  EXPECT_EQ(store->log().log_bytes(), 0);

  auto endless = open_reader(file);
  ASSERT_TRUE(endless.has_value());
  ASSERT_TRUE(endless->execute("BEGIN; SELECT count(*) FROM traces;", "hold a snapshot").has_value());
  write_past(2 * kSmallLimit);
  EXPECT_EQ(store->log().check(db), LogCheck::kBusy) << "waited once for the reader that never ends";
  EXPECT_EQ(store->log().check(db), LogCheck::kGaveWay) << "being behind comes first again";
  // The next such wait once the log has grown by the limit, the one after by twice that.
  std::int64_t failed_at = store->log().log_bytes();
  write_past(failed_at + kSmallLimit);
  EXPECT_EQ(store->log().check(db), LogCheck::kBusy) << "grown by the limit: waited once more";
  failed_at = store->log().log_bytes();
  write_past(failed_at + kSmallLimit);
  EXPECT_EQ(store->log().check(db), LogCheck::kGaveWay) << "grown by the limit only";
  write_past(failed_at + 2 * kSmallLimit);
  EXPECT_EQ(store->log().check(db), LogCheck::kBusy) << "grown by twice the limit: waited again";
  ASSERT_TRUE(endless->execute("COMMIT", "end the read").has_value());

  // Once the reader is gone the log may start over without the writer's checkpoint (another
  // connection's here), which counts as an emptying: past the most again, the checkpoint runs at once.
  auto reader = testing::connect(file);
  EXPECT_EQ(scalar(reader, "SELECT count(*) FROM traces"), written);
  ASSERT_EQ(sqlite3_wal_checkpoint_v2(reader.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr), SQLITE_OK);
  const std::int64_t before = store->log().log_bytes();
  ASSERT_TRUE(write_batch(*store, heavy_batch(written, 1)).has_value());
  ++written;
  ASSERT_LT(store->log().log_bytes(), before) << "the log started over";
  write_past(2 * kSmallLimit);
  EXPECT_EQ(store->log().check(db), LogCheck::kEmptied);
  EXPECT_EQ(scalar(reader, "SELECT count(*) FROM traces"), written);
}

}  // namespace
}  // namespace qb::store
