/*
 * Checks how an HTTP answer becomes a sender decision and how long the sender then waits. Two
 * tests run tables of statuses and header values through classify_answer and parse_retry_after.
 * The third drives one Backoff through a sequence in which each expected delay depends on the
 * calls before it.
 */
#include "sender/upload_outcome.hpp"

#include <gtest/gtest.h>

#include "sender/backoff.hpp"

namespace qb::sender {
namespace {

using std::chrono::seconds;

TEST(UploadOutcome, ClassifiesEachAnswer) {
  struct Case {
    unsigned status;
    std::optional<std::string_view> retry_after;
    UploadOutcome want;
  };
  // Rows sit on both sides of a range's edge, such as 299 and 300 or 599 and 600. A header on a
  // 202 or 301 changes nothing, and an unreadable one on a 503 costs only the hint.
  const Case cases[] = {
      {200, std::nullopt, Sent{}},
      {202, "5", Sent{}},
      {299, std::nullopt, Sent{}},
      {408, std::nullopt, Retry{}},
      {429, "+30", Retry{30}},
      {500, "120", Retry{120}},
      {503, "7200", Retry{3600}},
      {599, std::nullopt, Retry{}},
      {503, "Wed, 21 Oct 2026 07:28:00 GMT", Retry{}},
      {300, std::nullopt, Refused{300}},
      {301, "5", Refused{301}},
      {400, std::nullopt, Refused{400}},
      {401, std::nullopt, Refused{401}},
      {404, std::nullopt, Refused{404}},
      {413, std::nullopt, Refused{413}},
      {600, std::nullopt, Refused{600}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(classify_answer(c.status, c.retry_after), c.want);
  }
}

TEST(UploadOutcome, ReadsRetryAfterSecondsOnly) {
  struct Case {
    std::string_view value;
    std::optional<std::uint64_t> want;
  };
  // 2^64 - 1 still parses and is then capped to 3600; one more overflows and gives no hint. The
  // last literal is split because \xa9 would otherwise take the digits 12 into its escape.
  const Case cases[] = {
      {"120", 120},
      {"0", 0},
      {"+30", 30},
      {" \t 45 \t", 45},
      {"3600", 3600},
      {"3601", 3600},
      {"18446744073709551615", 3600},
      {"18446744073709551616", std::nullopt},  // beyond 64 bits
      {"30 s", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
      {"12\x7f", std::nullopt},
      {"\xc3\xa9" "12", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_retry_after(c.value), c.want);
  }
}

TEST(Backoff, DoublesToTheCeilingHonoursHintsAndResets) {
  Backoff backoff(seconds(1), seconds(300));
  std::vector<std::int64_t> delays;
  for (int i = 0; i < 11; ++i) delays.push_back(std::chrono::duration_cast<seconds>(backoff.next_delay({})).count());
  // 256 would double to 512, so the ceiling holds the delay at 300 from there on.
  EXPECT_EQ(delays, (std::vector<std::int64_t>{1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300}));

  backoff.reset();
  EXPECT_EQ(backoff.next_delay(120), seconds(120));  // the hint wins over 1 s
  EXPECT_EQ(backoff.current(), seconds(2));          // and the back-off doubles as usual
  EXPECT_EQ(backoff.next_delay(1), seconds(2));      // a shorter hint does not shorten it
  // The ceiling bounds the doubling only: a hint of 3600 passes 300 uncut.
  EXPECT_EQ(backoff.next_delay(3600), seconds(3600));
  backoff.reset();
  EXPECT_EQ(backoff.next_delay({}), seconds(1));
}

}  // namespace
}  // namespace qb::sender
