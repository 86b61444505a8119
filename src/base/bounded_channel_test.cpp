/*
 * Exercises the two halves that BoundedChannel::make returns: message order, the limits by count
 * and by bytes, blocking, and what each half observes once the other is gone. Single-threaded
 * tests use try_send to see a refusal at once; the threaded ones use send, which waits for room. A
 * half is dropped by moving it into a local whose scope ends right away.
 */
#include "base/bounded_channel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace qb::base {
namespace {

using Channel = BoundedChannel<std::string>;

TEST(BoundedChannel, KeepsOrderAndRefusesWhenFull) {
  auto [tx, rx] = Channel::make(2);
  std::string a = "a", b = "b", c = "c";
  EXPECT_EQ(tx.try_send(a), SendStatus::kSent);
  EXPECT_EQ(tx.try_send(b), SendStatus::kSent);
  EXPECT_EQ(tx.try_send(c), SendStatus::kFull);
  EXPECT_EQ(c, "c");  // a refused message stays with the caller
  EXPECT_EQ(rx.recv(), "a");
  EXPECT_EQ(tx.try_send(c), SendStatus::kSent);
  EXPECT_EQ(rx.recv(), "b");
  EXPECT_EQ(rx.recv(), "c");
  EXPECT_EQ(rx.try_recv().first, RecvStatus::kEmpty);
}

TEST(BoundedChannel, ReceiverSeesTheEndAfterTheLastMessageOfTheLastSender) {
  auto [tx, rx] = Channel::make(4);
  {
    // There are two live senders here, and both `second` and `gone` die at the closing brace. The
    // moved-from tx outlives them and must not count as a sender, or the second recv below would
    // wait forever.
    auto second = tx;
    std::string m = "last";
    second.send(m);
    auto gone = std::move(tx);
  }
  EXPECT_EQ(rx.recv(), "last");
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.try_recv().first, RecvStatus::kDisconnected);
}

TEST(BoundedChannel, SendsFailOnceTheReceiverIsGone) {
  auto [tx, rx] = Channel::make(1);
  std::string first = "first";
  ASSERT_EQ(tx.try_send(first), SendStatus::kSent);
  std::string blocked = "blocked";
  // "first" already fills the single slot, so this send cannot succeed whether it runs before or
  // after the receiver is dropped. Both orders must end in kClosed.
  std::thread sender([&, tx2 = tx]() mutable { EXPECT_EQ(tx2.send(blocked), SendStatus::kClosed); });
  { auto drop = std::move(rx); }  // wakes the blocked sender
  sender.join();
  // A send that fails after waiting leaves the message with the caller too.
  EXPECT_EQ(blocked, "blocked");
  std::string late = "late";
  EXPECT_EQ(tx.try_send(late), SendStatus::kClosed);
}

TEST(BoundedChannel, BlockingSendersAllGetThrough) {
  auto [tx, rx] = Channel::make(3);
  std::vector<std::thread> producers;
  // 2000 messages pass through 3 slots, so producers have to wait for the reader.
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([p, tx2 = tx]() mutable {
      for (int i = 0; i < 500; ++i) {
        std::string m = std::to_string(p) + ":" + std::to_string(i);
        ASSERT_EQ(tx2.send(m), SendStatus::kSent);
      }
    });
  }
  { auto drop = std::move(tx); }
  std::vector<int> next(4, 0);
  int total = 0;
  // Ends only when every sender is gone, which is why the original tx was dropped above: kept
  // alive, it would leave the last recv waiting.
  while (auto m = rx.recv()) {
    // Producer numbers have one digit, so the first character is enough.
    const int p = (*m)[0] - '0';
    EXPECT_EQ(*m, std::to_string(p) + ":" + std::to_string(next[p]));  // per-producer order holds
    ++next[p];
    ++total;
  }
  // Joined only after draining: a producer waiting for a slot would never finish if nobody
  // received.
  for (auto& t : producers) t.join();
  EXPECT_EQ(total, 2000);
}

// Weighs a message by its length, so an empty string costs nothing against the byte budget.
struct Length {
  std::size_t operator()(const std::string& s) const { return s.size(); }
};

TEST(BoundedChannel, IsFullPastItsByteBudget) {
  auto [tx, rx] = BoundedChannel<std::string, Length>::make(10, 8);
  std::string five(5, 'a'), four(4, 'b'), three(3, 'c'), big(20, 'd');
  EXPECT_EQ(tx.try_send(five), SendStatus::kSent);
  EXPECT_EQ(tx.try_send(four), SendStatus::kFull) << "5 + 4 bytes is past 8";
  EXPECT_EQ(four.size(), 4u);
  EXPECT_EQ(tx.try_send(three), SendStatus::kSent) << "5 + 3 is the budget exactly";
  EXPECT_EQ(rx.fill().messages, 2u);
  EXPECT_EQ(rx.fill().bytes, 8u);
  EXPECT_EQ(rx.fill().capacity, 10u);
  EXPECT_EQ(rx.fill().byte_budget, 8u);
  EXPECT_EQ(rx.recv(), std::string(5, 'a'));
  EXPECT_EQ(rx.fill().bytes, 3u);
  EXPECT_EQ(tx.try_send(four), SendStatus::kSent) << "receiving frees the bytes";
  // 3 + 4 = 7 bytes are queued, so the 20-byte message has to wait for an empty channel.
  EXPECT_EQ(tx.try_send(big), SendStatus::kFull);
  EXPECT_EQ(rx.recv(), std::string(3, 'c'));
  EXPECT_EQ(rx.recv(), std::string(4, 'b'));
  EXPECT_EQ(tx.try_send(big), SendStatus::kSent) << "an empty channel takes even a message over the budget";
  std::string empty;
  EXPECT_EQ(tx.try_send(empty), SendStatus::kSent) << "weightless messages are bounded by count only";
  std::string one = "x";
  // Only 2 of 10 places are taken, but the 20 bytes queued are already past the budget.
  EXPECT_EQ(tx.try_send(one), SendStatus::kFull);
}

TEST(BoundedChannel, ABlockedSenderWaitsForBytesToBeFreed) {
  auto [tx, rx] = BoundedChannel<std::string, Length>::make(10, 8);
  // Eight bytes use up the whole budget, so the second message fits only after the first is
  // received.
  std::string first(8, 'a');
  ASSERT_EQ(tx.try_send(first), SendStatus::kSent);
  std::thread sender([tx2 = tx]() mutable {
    std::string second(8, 'b');
    EXPECT_EQ(tx2.send(second), SendStatus::kSent);
  });
  EXPECT_EQ(rx.recv(), std::string(8, 'a'));
  EXPECT_EQ(rx.recv(), std::string(8, 'b'));
  sender.join();
}

}  // namespace
}  // namespace qb::base
