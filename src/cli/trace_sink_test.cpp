#include "cli/trace_sink.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/testing/recorded_lines.hpp"

namespace qb::cli {
namespace {

using test::RecordedLines;

protocol::Batch batch(std::string payload) { return protocol::Batch{std::nullopt, {}, std::move(payload)}; }

std::string payload_of(std::optional<WriterMessage> message) {
  if (!message || !std::holds_alternative<protocol::Batch>(*message)) return "(not a batch)";
  return std::get<protocol::Batch>(*message).payload;
}

TEST(WriterSink, DropsAndCountsWhenTheQueueIsFullAndWarnsOnce) {
  auto [queue, writer_end] = make_writer_queue(2);
  std::atomic<std::uint64_t> dropped{0};
  RecordedLines lines;
  WriterSink sink(queue, dropped, lines.log());

  for (int i = 1; i <= 5; ++i) sink.push(batch(std::to_string(i)));

  EXPECT_EQ(dropped.load(), 3u);
  ASSERT_EQ(lines.seen.size(), 1u) << "later drops only count";
  EXPECT_EQ(lines.seen[0], "quillbrook-agent: the writer is behind: frames are being dropped (counted at exit)");
  EXPECT_EQ(lines.seen[0].size() + 1, 83u) << "with its newline";
  EXPECT_EQ(payload_of(writer_end.recv()), "1") << "the queued batches keep their order";
  EXPECT_EQ(payload_of(writer_end.recv()), "2");

  sink.push(batch("6"));  // room again
  EXPECT_EQ(payload_of(writer_end.recv()), "6");
  EXPECT_EQ(dropped.load(), 3u);
}

TEST(WriterSink, WarnsOnceEvenWhenProducersDropAtTheSameTime) {
  auto [queue, writer_end] = make_writer_queue(1);
  std::atomic<std::uint64_t> dropped{0};
  RecordedLines lines;
  auto sink = std::make_shared<WriterSink>(queue, dropped, lines.log());
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([sink] {
      for (int i = 0; i < 100; ++i) sink->push(batch("x"));
    });
  }
  for (std::thread& t : producers) t.join();
  EXPECT_EQ(dropped.load(), 399u);
  EXPECT_EQ(lines.seen.size(), 1u);
}

TEST(WriterSink, DropsSilentlyOnceTheWriterHasGone) {
  auto [queue, writer_end] = make_writer_queue(1);
  std::atomic<std::uint64_t> dropped{0};
  RecordedLines lines;
  WriterSink sink(queue, dropped, lines.log());
  { WriterReceiver gone = std::move(writer_end); }
  sink.push(batch("1"));
  sink.push(batch("2"));
  EXPECT_EQ(dropped.load(), 0u);
  EXPECT_TRUE(lines.seen.empty());
}

TEST(StopWriter, WaitsForRoomAndIgnoresAWriterThatHasGone) {
  auto [queue, writer_end] = make_writer_queue(1);
  WriterMessage first = batch("1");
  ASSERT_EQ(queue.try_send(first), base::SendStatus::kSent);
  std::thread stopper([q = queue]() mutable { stop_writer(q); });  // blocks until there is room
  EXPECT_EQ(payload_of(writer_end.recv()), "1");
  auto stop = writer_end.recv();
  stopper.join();
  ASSERT_TRUE(stop.has_value());
  EXPECT_TRUE(std::holds_alternative<Stop>(*stop));

  { WriterReceiver gone = std::move(writer_end); }
  stop_writer(queue);  // returns: nobody left to stop
}

}  // namespace
}  // namespace qb::cli
