#include "cli/trace_sink.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cli/testing/recorded_lines.hpp"
#include "otlp/intake/handle_traces.hpp"
#include "otlp/intake/sweep.hpp"
#include "otlp/testing/protobuf_wire.hpp"
#include "otlp/testing/take_now.hpp"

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

// Frames go in as they came while the queue holds less than the packing threshold, and packed past
// it, when packing makes them smaller; a packed frame unpacks to the very batch pushed.
TEST(WriterSink, PacksFramesOnlyWhileTheQueueIsDeep) {
  auto [queue, writer_end] = make_writer_queue();
  std::atomic<std::uint64_t> dropped{0};
  RecordedLines lines;
  WriterSink sink(queue, dropped, lines.log(), 1000);
  std::string frame = "[";
  for (int i = 0; i < 40; ++i) frame += fmt::format(R"({}{{"id":"T{}","kind":"http","name":"GET /books"}})", i ? "," : "", i);
  frame += "]";
  ASSERT_GE(frame.size(), 1000u);

  protocol::Batch sent{42, protocol::Thresholds{}, frame};
  sent.thresholds.slow_sql_ms = 7;
  sink.push(sent);           // into an empty queue
  sink.push(sent);           // behind a frame of more than 1,000 bytes
  sink.push(batch("[1]"));  // too short to shrink
  EXPECT_EQ(payload_of(writer_end.recv()), frame);
  auto message = writer_end.recv();
  ASSERT_TRUE(message.has_value() && std::holds_alternative<PackedBatch>(*message));
  PackedBatch& packed = std::get<PackedBatch>(*message);
  EXPECT_LT(PayloadBytes{}(*message), frame.size() / 4) << "the queue weighs it packed";
  auto unpacked = unpack_batch(std::move(packed));
  ASSERT_TRUE(unpacked.has_value()) << unpacked.error();
  EXPECT_EQ(unpacked->payload, frame);
  EXPECT_EQ(unpacked->max_traces, std::optional<std::int64_t>(42));
  EXPECT_EQ(unpacked->thresholds.slow_sql_ms, 7);
  EXPECT_EQ(payload_of(writer_end.recv()), "[1]");
  EXPECT_EQ(dropped.load(), 0u);
}

// One OTLP export of a server span, handed to `state` as a request.
void post_server_span(otlp::OtlpState& state, std::uint64_t span) {
  otlp::ExportTraceServiceRequest request;
  otlp::OtlpSpan& s = request.resource_spans.emplace_back().scope_spans.emplace_back().spans.emplace_back();
  s.trace_id = std::string(16, '\x01');
  s.span_id = std::string(7, '\0') + static_cast<char>(span);
  s.kind = 2;
  s.name = std::string(300, 'n');
  http::Request post{boost::beast::http::verb::post, "/v1/traces", 11};
  post.body() = otlp::testing::encode(request);
  ASSERT_EQ(otlp::testing::take_now(state, post).result(), boost::beast::http::status::ok);
}

// SDK frames and OTLP sweeps share the queue's byte budget. An SDK frame that would take it past the
// budget is dropped, counted and (the first time) warned about; the sweep's batch, whose exporters
// were answered already, is kept (the intake's budget paused meanwhile) and goes in, before
// anything the sweep drains later, once the writer has taken what the queue held.
TEST(WriterSink, DropsFramesPastTheByteBudgetAndKeepsTheSweepsBatchUntilThereIsRoom) {
  auto [queue, writer_end] = make_writer_queue(kWriterQueueCapacity, 1000);
  std::atomic<std::uint64_t> dropped{0};
  RecordedLines lines;
  WriterSink sink(queue, dropped, lines.log());
  auto clock_at = std::make_shared<otlp::Instant>(otlp::Instant{} + std::chrono::hours(1));
  otlp::OtlpState intake{std::make_shared<otlp::LockedAssembler>(), protocol::ActivityTracker{},
                         [clock_at] { return *clock_at; },
                         otlp::IntakeBudget::make(otlp::kIntakeBudgetBytes, otlp::kIntakePatience)};
  otlp::SweepBacklog backlog(intake.budget);

  sink.push(batch(std::string(600, 'a')));  // an SDK frame
  post_server_span(intake, 1);
  *clock_at += std::chrono::seconds(2);
  ASSERT_TRUE(otlp::sweep_once(sink, *intake.assembler, intake.now, backlog));
  EXPECT_EQ(backlog.batches(), 1u) << "the sweep's batch (over 400 bytes) does not fit beside the frame";
  EXPECT_TRUE(intake.budget->paused());
  sink.push(batch(std::string(400, 'b')));  // fits exactly
  sink.push(batch("c"));
  EXPECT_EQ(dropped.load(), 1u) << "only the SDK frame that did not fit";
  ASSERT_EQ(lines.seen.size(), 1u);
  EXPECT_EQ(lines.seen[0], "quillbrook-agent: the writer is behind: frames are being dropped (counted at exit)");
  ASSERT_TRUE(otlp::sweep_once(sink, *intake.assembler, intake.now, backlog));
  EXPECT_EQ(backlog.batches(), 1u) << "still no room";

  EXPECT_EQ(payload_of(writer_end.recv()).size(), 600u);
  EXPECT_EQ(payload_of(writer_end.recv()).size(), 400u);
  ASSERT_TRUE(otlp::sweep_once(sink, *intake.assembler, intake.now, backlog));
  EXPECT_TRUE(backlog.empty());
  EXPECT_FALSE(intake.budget->paused());
  const std::string kept = payload_of(writer_end.recv());
  EXPECT_TRUE(kept.starts_with("[{\"attrs\"")) << kept;
  post_server_span(intake, 2);  // taken again: a second span of the same trace
  *clock_at += std::chrono::seconds(2);
  ASSERT_TRUE(otlp::sweep_once(sink, *intake.assembler, intake.now, backlog));
  const std::string again = payload_of(writer_end.recv());
  EXPECT_GT(again.size(), kept.size()) << "the trace flushed again with both spans, after the kept flush";
  EXPECT_EQ(dropped.load(), 1u);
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
  protocol::Batch swept = batch("3");
  EXPECT_TRUE(sink.offer(swept)) << "taken, to be dropped: nothing is left to offer it to";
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
