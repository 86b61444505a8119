#include "sender/spool_name.hpp"

#include <gtest/gtest.h>

namespace qb::sender {
namespace {

TEST(SpoolName, StemCarriesTimeSequenceAndCount) {
  EXPECT_EQ(spool_stem(5, 1, 37), "000000000000000000000005-0000000001-37");
  EXPECT_EQ(spool_stem(1765555555123456789, 12, 0), "000001765555555123456789-0000000012-0");
  // The time field keeps 24 digits and the sequence 10 for the largest values, so names sort.
  EXPECT_EQ(spool_stem(UINT64_MAX, 9999999999, 2000), "000018446744073709551615-9999999999-2000");
}

TEST(SpoolName, ReadsTheTraceCountOrNothing) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"000000000000000000000005-0000000001-37.zst", 37},
      {"a-3.zst", 3},
      {"17.zst", 17},
      {"-+5.zst", 5},
      {"a-b-0042.zst", 42},
      {"x-0.zst", 0},
      {"z-18446744073709551615.zst", UINT64_MAX},
      {"z-18446744073709551616.zst", std::nullopt},  // 2^64
      {"x-.zst", std::nullopt},
      {"y-+.zst", std::nullopt},
      {"y--5.zst", 5},  // only the part after the last '-' counts
      {"y-5-.zst", std::nullopt},
      {"z-12a.zst", std::nullopt},
      {"z- 12.zst", std::nullopt},
      {"z-\xff" "12.zst", std::nullopt},  // stem not UTF-8
      {"z-1\xff.zst", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trace_count_of(c.name), c.want);
  }
}

}  // namespace
}  // namespace qb::sender
