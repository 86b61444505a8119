#include "cli/writer_thread.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/testing/recorded_lines.hpp"
#include "base/temp_dir.hpp"
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/trace_sink.hpp"
#include "store/testing/range_pacing.hpp"
#include "store/write/batch_writer.hpp"

namespace qb::cli {
namespace {

namespace fs = std::filesystem;

using test::RecordedLines;

// One SQL span of the N+1 below: same statement shape, same place in the code, another id.
std::string book_query(int n) {
  return fmt::format(
      R"({{"id":"s{0}","parent_id":"root","kind":"sql","name":"SELECT book","start":{1},"duration":2000,)"
      R"("attrs":{{"db.fingerprint":"SELECT * FROM book WHERE id = %s","db.params_hash":"h{0}",)"
      R"("code.origin":"app/views.py:42 in list_books","code.function":"list_books",)"
      R"("code.filepath":"app/views.py","code.lineno":42}}}})",
      n, 1'700'000'000'000'000 + n * 3000);
}

// A request whose three identical id lookups make an N+1 at the default thresholds.
std::string n_plus_one_trace(std::string_view id) {
  return fmt::format(R"({{"id":"{}","kind":"http","name":"GET /books","start":1700000000000000,"duration":50000,)"
                     R"("spans":[{},{},{}]}})",
                     id, book_query(1), book_query(2), book_query(3));
}

std::string plain_trace(std::string_view id) {
  return fmt::format(R"({{"id":"{}","kind":"http","name":"GET /","start":1700000000000000}})", id);
}

protocol::Batch batch(std::string payload, std::optional<std::int64_t> max_traces = std::nullopt) {
  return protocol::Batch{max_traces, {}, std::move(payload)};
}

// Reads the store through a connection of its own, as the console would.
std::vector<std::string> query(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> rows;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        rows.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
    } else {
      ADD_FAILURE() << sqlite3_errmsg(db);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return rows;
}

void execute(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class WriterTest : public ::testing::Test {
 protected:
  store::Store open() {
    auto store = store::open_store(file_);
    EXPECT_TRUE(store.has_value()) << store.error().text();
    return std::move(*store);
  }
  std::vector<std::string> stored_ids() { return query(file_, "SELECT id FROM traces ORDER BY id"); }

  base::TempDir scratch_;
  fs::path file_ = store::store_path(scratch_.path());
  RecordedLines err_;
};

TEST_F(WriterTest, HandlesEachBatchWholeOrNotAtAll) {
  struct Case {
    const char* name;
    std::string payload;
    std::uint64_t written;
    std::string line_start;  // "" for no line
  };
  const Case cases[] = {
      {"an empty batch writes nothing, quietly", "[]", 0, ""},
      {"every trace of a good batch", "[" + plain_trace("A1") + "," + plain_trace("A2") + "]", 2, ""},
      {"not an array", plain_trace("B1"), 0, "quillbrook-agent: undecodable frame: "},
      {"one bad element spoils the batch", "[" + plain_trace("C1") + R"(,{"id":"C2"}])", 0,
       "quillbrook-agent: undecodable frame: "},
      {"not JSON at all", "[{", 0, "quillbrook-agent: undecodable frame: "},
  };
  store::Store store = open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    err_.seen.clear();
    EXPECT_EQ(handle_batch(store, batch(c.payload), std::nullopt, nullptr, err_.log()), c.written);
    if (c.line_start.empty()) {
      EXPECT_TRUE(err_.seen.empty());
    } else {
      ASSERT_EQ(err_.seen.size(), 1u);
      EXPECT_TRUE(err_.seen[0].starts_with(c.line_start)) << err_.seen[0];
    }
  }
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"A1", "A2"}));
}

TEST_F(WriterTest, TakesTheTraceLimitEvenFromABatchThatFailsToDecode) {
  store::Store store = open();
  EXPECT_EQ(handle_batch(store, batch("[{", 7), std::nullopt, nullptr, err_.log()), 0u);
  EXPECT_EQ(store.max_traces(), 7u);
  EXPECT_EQ(handle_batch(store, batch("[]"), std::nullopt, nullptr, err_.log()), 0u);
  EXPECT_EQ(store.max_traces(), 7u) << "a batch without a limit keeps the last one";
}

TEST_F(WriterTest, StoresTheAnalysedTraceAndRecordsItAsReceived) {
  const fs::path record = scratch_.path() / "record";
  fs::create_directories(record);
  store::Store store = open();
  const std::string received = n_plus_one_trace("N1");
  ASSERT_EQ(handle_batch(store, batch("[" + received + "]"), record, nullptr, err_.log()), 1u);
  EXPECT_TRUE(err_.seen.empty());

  EXPECT_EQ(query(file_, "SELECT kind || ' ' || title || ' @ ' || culprit FROM issues"),
            (std::vector<std::string>{"n+1 N+1: 3 similar queries · SELECT book @ app/views.py:42 in list_books"}));
  const std::vector<std::string> doc = query(file_, "SELECT doc FROM traces WHERE id = 'N1'");
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_NE(doc[0].find(R"("kind":"n+1")"), std::string::npos) << "the store keeps the analysed text";

  const std::string recorded = file_text(record / "N1.json");
  EXPECT_TRUE(recorded.starts_with("{\n  \"duration\": 50000,\n  \"id\": \"N1\",")) << recorded;
  EXPECT_TRUE(recorded.ends_with("}\n"));
  EXPECT_EQ(recorded.find("issues"), std::string::npos) << "the record is the document before the analysis";
}

TEST_F(WriterTest, ARecordFileThatCannotBeWrittenCostsOnlyItsLine) {
  const fs::path record = scratch_.path() / "record";
  fs::create_directories(record);
  store::Store store = open();
  const std::string payload = "[" + plain_trace("../outside") + "," + plain_trace("R2") + "]";
  ASSERT_EQ(handle_batch(store, batch(payload), record, nullptr, err_.log()), 2u);
  ASSERT_EQ(err_.seen.size(), 1u);
  EXPECT_EQ(err_.seen[0], "quillbrook-agent: can't record " + (record / "../outside.json").string() +
                              ": the trace id is not a plain file name");
  EXPECT_FALSE(fs::exists(scratch_.path() / "outside.json"));
  EXPECT_TRUE(fs::exists(record / "R2.json"));
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"../outside", "R2"}));
}

TEST_F(WriterTest, AFailedStoreWriteLosesTheBatchAndTheWriterGoesOn) {
  store::Store store = open();
  execute(file_, "DROP TABLE calls");  // every later batch with a call fails inside its transaction
  const std::string payload = "[" + plain_trace("F1") + "," + n_plus_one_trace("F2") + "]";
  EXPECT_EQ(handle_batch(store, batch(payload), std::nullopt, nullptr, err_.log()), 0u);
  ASSERT_EQ(err_.seen.size(), 1u);
  EXPECT_TRUE(err_.seen[0].starts_with("quillbrook-agent: store write failed: ")) << err_.seen[0];
  EXPECT_TRUE(stored_ids().empty()) << "the whole batch is rolled back";
}

TEST_F(WriterTest, LoopDrainsAfterStopAndPrintsItsCounts) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> messages;  // nullopt: Stop
    bool drop_senders;                                 // the loop sees every sender gone at the end
    std::string counts;
  };
  const Case cases[] = {
      {"nothing received", {std::nullopt}, false, "quillbrook-agent: 0 traces written"},
      {"batches before and after Stop are handled",
       {"[" + plain_trace("L1") + "]", std::nullopt, "[" + plain_trace("L2") + "," + plain_trace("L3") + "]"},
       false,
       "quillbrook-agent: 3 traces written"},
      {"a second Stop ends the drain", {"[" + plain_trace("M1") + "]", std::nullopt, std::nullopt, "[" + plain_trace("M2") + "]"},
       false, "quillbrook-agent: 1 traces written"},
      {"every sender gone ends the loop without Stop", {"[" + plain_trace("G1") + "]"}, true,
       "quillbrook-agent: 1 traces written"},
      {"failed batches count nothing", {"[{", "[" + plain_trace("H1") + "]", std::nullopt}, false,
       "quillbrook-agent: 1 traces written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::TempDir dir;
    auto store = store::open_store(store::store_path(dir.path()));
    ASSERT_TRUE(store.has_value());
    auto [queue, writer_end] = make_writer_queue();
    for (const auto& m : c.messages) {
      WriterMessage message = m ? WriterMessage(batch(*m)) : WriterMessage(Stop{});
      ASSERT_EQ(queue.try_send(message), base::SendStatus::kSent);
    }
    if (c.drop_senders) { WriterSender gone = std::move(queue); }
    RecordedLines out, err;
    const std::atomic<std::uint64_t> dropped{0};
    // On the test's own thread: the queue holds everything the loop will see.
    writer_loop(std::move(*store), std::move(writer_end), std::nullopt, std::nullopt, dropped,
                WriterLines{out.log(), err.log()});
    EXPECT_EQ(out.seen, std::vector<std::string>{c.counts});
  }
}

// Batches queued together are written together only while they share a trace limit: a batch that
// brings another limit starts a group of its own, so each batch prunes under the limit it would have
// had one batch at a time.
// Batches queued as they came or packed (as the sink packs them while the queue is deep): the same.
TEST_F(WriterTest, GroupsQueuedBatchesOnlyUnderOneTraceLimit) {
  for (const bool packed : {false, true}) {
    SCOPED_TRACE(packed ? "packed" : "as they came");
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file_.string() + suffix);
    auto [queue, writer_end] = make_writer_queue();
    const auto send = [&queue, packed](std::string payload, std::optional<std::int64_t> max_traces) {
      WriterMessage message(batch(std::move(payload), max_traces));
      if (packed) {
        auto made = pack_batch(std::get<protocol::Batch>(message));
        ASSERT_TRUE(made.has_value());
        message = std::move(*made);
      }
      ASSERT_EQ(queue.try_send(message), base::SendStatus::kSent);
    };
    const auto trace_at = [](std::string_view id, int second) {
      return fmt::format(R"({{"id":"{}","kind":"http","name":"GET /{}","start":{}}})", id, std::string(100, 'a'),
                         1'700'000'000'000'000 + second);
    };
    // Under a limit of 2 the first batch keeps its two newest traces; the later batches raise the
    // limit and keep all of theirs.
    send("[" + trace_at("A1", 1) + "," + trace_at("A2", 2) + "," + trace_at("A3", 3) + "]", 2);
    send("[" + trace_at("B1", 4) + "]", 1000);
    send("[" + trace_at("C1", 5) + "]", std::nullopt);
    send("[" + trace_at("D1", 6) + "]", 1000);
    WriterMessage stop(Stop{});
    ASSERT_EQ(queue.try_send(stop), base::SendStatus::kSent);
    RecordedLines out;
    const std::atomic<std::uint64_t> dropped{0};
    writer_loop(open(), std::move(writer_end), std::nullopt, std::nullopt, dropped, WriterLines{out.log(), err_.log()});
    EXPECT_EQ(stored_ids(), (std::vector<std::string>{"A2", "A3", "B1", "C1", "D1"}));
    EXPECT_EQ(out.seen, std::vector<std::string>{"quillbrook-agent: 6 traces written"});
    EXPECT_TRUE(err_.seen.empty());
  }
}

// A packed batch that cannot be unpacked costs its own traces and a line, not the others'.
TEST_F(WriterTest, APackedBatchThatCannotBeUnpackedIsLostAlone) {
  auto [queue, writer_end] = make_writer_queue();
  auto good = pack_batch(batch("[" + plain_trace("P1") + "," + plain_trace("P2") + "]"));
  ASSERT_TRUE(good.has_value());
  PackedBatch broken = *good;
  broken.batch.payload[broken.batch.payload.size() / 2] ^= 0x5a;
  broken.batch.payload.resize(broken.batch.payload.size() - 3);
  for (WriterMessage message : {WriterMessage(std::move(broken)), WriterMessage(std::move(*good)), WriterMessage(Stop{})}) {
    ASSERT_EQ(queue.try_send(message), base::SendStatus::kSent);
  }
  RecordedLines out;
  const std::atomic<std::uint64_t> dropped{0};
  writer_loop(open(), std::move(writer_end), std::nullopt, std::nullopt, dropped, WriterLines{out.log(), err_.log()});
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"P1", "P2"}));
  ASSERT_EQ(err_.seen.size(), 1u);
  EXPECT_TRUE(err_.seen[0].starts_with("quillbrook-agent: a queued frame could not be unpacked: ")) << err_.seen[0];
}

// A large store opened without its read indexes gets them from the writer, each when the queue is
// empty, while every batch is still written.
TEST_F(WriterTest, BuildsTheStoresPendingIndexesBetweenBatches) {
  {
    store::Store store = open();
    ASSERT_TRUE(store::write_batch(store, {}).has_value());
  }
  execute(file_, "INSERT INTO traces (id, kind, name, start, duration, status, queries, db_time, issues, issue_kinds, "
                 "errors, logs, mails, db_aliases, cache_aliases, service, attrs, doc) VALUES ('old', 'http', 'n', 1, "
                 "1, 'ok', 0, 0, 0, '', 0, 0, 0, '', '', 's', '{}', '{}'); DROP INDEX traces_kind; DROP INDEX "
                 "peers_group");
  auto store = store::open_store(file_, 0);  // any trace at all is too many to index at the open
  ASSERT_TRUE(store.has_value()) << store.error().text();
  ASSERT_EQ(store->pending_indexes().size(), 2u);
  auto [queue, writer_end] = make_writer_queue();
  for (const char* id : {"I1", "I2"}) {
    WriterMessage message(batch("[" + plain_trace(id) + "]"));
    ASSERT_EQ(queue.try_send(message), base::SendStatus::kSent);
  }
  RecordedLines out, err;
  const std::atomic<std::uint64_t> dropped{0};
  std::thread writer([&, receiver = std::move(writer_end), store = std::move(*store)]() mutable {
    writer_loop(std::move(store), std::move(receiver), std::nullopt, std::nullopt, dropped,
                WriterLines{out.log(), err.log()});
  });
  // The batches queued first are written first; the indexes come once the queue is empty.
  for (int waited = 0; waited < 1000 && query(file_, "SELECT name FROM sqlite_master WHERE name = 'peers_group'").empty();
       ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  WriterMessage stop(Stop{});
  ASSERT_EQ(queue.try_send(stop), base::SendStatus::kSent);
  writer.join();
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"I1", "I2", "old"}));
  EXPECT_EQ(query(file_, "SELECT name FROM sqlite_master WHERE name IN ('traces_kind', 'peers_group') ORDER BY 1"),
            (std::vector<std::string>{"peers_group", "traces_kind"}));
  EXPECT_EQ(out.seen, (std::vector<std::string>{
                          "quillbrook-agent: adding 2 indexes for the console to the store, between batches",
                          "quillbrook-agent: the store's indexes for the console are in place",
                          "quillbrook-agent: 2 traces written"}));
  EXPECT_TRUE(err.seen.empty());
}

// On a large store the names of the log records' extra.* attributes are counted again in short
// ranges, which the writer takes while its queue is empty even when no batch comes.
TEST_F(WriterTest, CountsTheLogExtraKeysAgainWhileTheQueueIsEmpty) {
  {
    store::Store store = open();
    ASSERT_TRUE(store::write_batch(store, {}).has_value());
  }
  execute(file_, "INSERT INTO traces (id, kind, name, start, duration, status, queries, db_time, issues, issue_kinds, "
                 "errors, logs, mails, db_aliases, cache_aliases, service, attrs, doc) VALUES ('old', 'http', 'n', 1, "
                 "1, 'ok', 0, 0, 0, '', 0, 5, 0, '', '', 's', '{}', '{}')");
  for (int n = 0; n < 5; ++n) {
    execute(file_, fmt::format("INSERT INTO logs (trace_id, time, level, level_no, logger, message, attrs) VALUES "
                               "('old', {0}, 'info', 20, 'app', 'by an SDK', '{{\"extra.sdk{1}\":1}}')",
                               n, n % 2));
  }
  store::testing::ScopedRangePacing pacing(1);  // a range for each record
  auto store = store::open_store(file_, 0);  // any trace at all is too many to count at the open
  ASSERT_TRUE(store.has_value()) << store.error().text();
  ASSERT_TRUE(store::log_extra_keys_refill_due(store->log_extra_keys()));
  auto [queue, writer_end] = make_writer_queue();
  RecordedLines out, err;
  const std::atomic<std::uint64_t> dropped{0};
  std::thread writer([&, receiver = std::move(writer_end), store = std::move(*store)]() mutable {
    writer_loop(std::move(store), std::move(receiver), std::nullopt, std::nullopt, dropped,
                WriterLines{out.log(), err.log()});
  });
  for (int waited = 0; waited < 1000 && query(file_, "SELECT key FROM log_extra_keys WHERE key = ''").empty();
       ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  WriterMessage stop(Stop{});
  ASSERT_EQ(queue.try_send(stop), base::SendStatus::kSent);
  writer.join();
  EXPECT_EQ(query(file_, "SELECT key || ' ' || logs FROM log_extra_keys ORDER BY key"),
            (std::vector<std::string>{" 0", "extra.sdk0 3", "extra.sdk1 2"}));
  EXPECT_TRUE(err.seen.empty());
}

TEST_F(WriterTest, CountsTheFramesTheSinkDroppedWhileTheWriterWasBehind) {
  auto [queue, writer_end] = make_writer_queue(3);
  std::atomic<std::uint64_t> dropped{0};
  RecordedLines sink_err;
  WriterSink sink(queue, dropped, sink_err.log());
  // The writer has not started: three batches fill the queue and the next four are dropped.
  sink.push(batch("[" + plain_trace("Q1") + "]"));
  sink.push(batch("[" + plain_trace("Q2") + "]"));
  sink.push(batch("[]"));
  for (int i = 0; i < 4; ++i) sink.push(batch("[" + plain_trace("lost") + "]"));
  EXPECT_EQ(sink_err.seen.size(), 1u);

  std::thread writer([&, receiver = std::move(writer_end), store = open()]() mutable {
    writer_loop(std::move(store), std::move(receiver), std::nullopt, std::nullopt, dropped,
                WriterLines{err_.log(), err_.log()});
  });
  stop_writer(queue);  // waits for room behind the three batches
  writer.join();
  EXPECT_EQ(err_.seen, std::vector<std::string>{"quillbrook-agent: 2 traces written, 4 frames dropped"});
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"Q1", "Q2"}));
}

// A reader of another process that never ends holds the write-ahead log, so the checkpoint that
// the writer runs past the log's limit can never finish. A writer fed at a steady pace keeps up all
// the same: its checkpoints give way to the batches waiting in the queue, and the sink drops
// nothing.
TEST_F(WriterTest, KeepsPaceAndDropsNothingWhileAReaderHoldsTheLog) {
  store::Store store = open();
  store::LogPacing pacing;  // the agent's waits and pauses, past a small log
  pacing.limit_bytes = 2 << 20;  // passed halfway, and never three times over
  store.log().set_pacing(pacing);
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file_.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM traces;", nullptr, nullptr, nullptr), SQLITE_OK);

  // Room for eight batches, and a batch every 40 ms: a writer that stops for 320 ms (less than the
  // checkpoint's first wait for readers) drops frames, while a loaded machine's hiccups do not.
  auto [queue, writer_end] = make_writer_queue(8);
  std::atomic<std::uint64_t> dropped{0};
  RecordedLines out;
  constexpr int kBatches = 40;
  const std::string pad(10'000, 'p');
  {
    WriterThread writer = WriterThread::start(std::move(store), queue, std::move(writer_end), std::nullopt,
                                              std::nullopt, dropped, WriterLines{out.log(), err_.log()});
    WriterSink sink(queue, dropped, err_.log());
    auto due = std::chrono::steady_clock::now();
    for (int b = 0; b < kBatches; ++b) {
      std::string payload = "[";
      for (int t = 0; t < 2; ++t) {
        if (t != 0) payload += ',';
        payload += fmt::format(R"({{"id":"P{}-{}","kind":"http","name":"GET /","start":{},"attrs":{{"pad":"{}"}}}})", b,
                               t, 1'700'000'000'000'000 + b * 10 + t, pad);
      }
      sink.push(batch(payload + "]", 1'000'000));
      due += std::chrono::milliseconds(40);
      std::this_thread::sleep_until(due);
    }
  }
  EXPECT_EQ(dropped.load(), 0u) << "frames dropped while the reader held the log";
  EXPECT_EQ(query(file_, "SELECT count(*) FROM traces"), std::vector<std::string>{std::to_string(kBatches * 2)});
  EXPECT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(reader);
}

TEST_F(WriterTest, ThreadStopsOnDropAndStopsTheCloudSenderWithItsCounts) {
  RecordedLines out, err;
  sender::SenderOptions options;
  options.report = [&err](std::string_view line) { err.log().line(line); };
  // Nobody listens on port 1: the sender keeps the traces spooled for a later start.
  auto cloud = sender::start_sender(sender::SenderConfig{"key", "http://127.0.0.1:1", "test"},
                                    scratch_.path() / "cloud", options);
  ASSERT_TRUE(cloud.has_value()) << cloud.error().message;
  auto [queue, writer_end] = make_writer_queue();
  const std::atomic<std::uint64_t> dropped{0};
  {
    WriterThread writer = WriterThread::start(open(), queue, std::move(writer_end), std::nullopt,
                                              std::move(*cloud), dropped, WriterLines{out.log(), err.log()});
    WriterSink sink(queue, dropped_batches(), err.log());
    sink.push(batch("[" + plain_trace("C1") + "," + plain_trace("C2") + "]"));
  }  // dropping the thread's owner stops it and waits
  EXPECT_EQ(out.seen, (std::vector<std::string>{"quillbrook-agent: 2 traces written",
                                                "quillbrook-agent: 0 traces sent to the cloud, 0 dropped, 2 waiting to be sent"}));
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"C1", "C2"}));
}

}  // namespace
}  // namespace qb::cli
