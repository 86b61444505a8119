/*
 * Loads the shared corpus into a store and compares what reads answer with golden JSON. Each case
 * goes through the caller's read, then its answer is compared as compact text.
 */
#include "store/read/read_corpus.hpp"

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace qb::store::testing {

void write_read_corpus(WrittenStore& store) { store.write(testdata("read_corpus.json")); }

void expect_goldens(std::span<const GoldenCase> cases, const GoldenRead& read) {
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.input);
    auto answer = read(c.input);
    // ASSERT_TRUE leaves the function, so a failed read is not dereferenced and ends the remaining
    // cases too, while a mere mismatch below lets them run.
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_TRUE(same_json(*answer, c.golden));
  }
}

::testing::AssertionResult same_json(const json::Value& actual, std::string_view golden) {
  auto expected = json::parse(golden);
  if (!expected) return ::testing::AssertionFailure() << "the golden text is no JSON: " << golden;
  // Parsed numbers are unsigned where the reads give signed ones: compare the texts.
  if (json::to_compact(actual) == json::to_compact(*expected)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "actual:\n"
                                       << json::to_pretty(actual) << "\nexpected:\n"
                                       << json::to_pretty(*expected);
}

}  // namespace qb::store::testing
