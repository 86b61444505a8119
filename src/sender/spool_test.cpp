/*
 * Exercises the spool against real directories: what opening lists and clears, how a batch is
 * named and stored, when old batches are evicted, and what a failed write leaves behind. Tests
 * open a Spool in a temporary directory and look at the result from two sides, the spool's own
 * list and the names on disk. Stored batches are read back through zstd, so the bytes are checked
 * as well as the bookkeeping. Lines the spool reports are collected by a sink, which shows both
 * that it speaks up and that it stays quiet.
 */
#include "sender/spool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <fstream>
#include <regex>

#include "json/reader.hpp"
#include "base/temp_dir.hpp"

namespace qb::sender {
namespace {

namespace fs = std::filesystem;
using base::TempDir;
using ::testing::ElementsAre;

void touch(const fs::path& file, std::string_view bytes = "x") { std::ofstream(file) << bytes; }

std::vector<std::string> names_in(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order; sorting makes the result comparable and puts spooled
  // names in spooling order.
  std::ranges::sort(names);
  return names;
}

// Keeps the spool's order unsorted, so a test can tell whether files are listed oldest first.
std::vector<std::string> listed(const Spool& spool) {
  std::vector<std::string> names;
  for (const SpoolFile& file : spool.files()) names.push_back(file.path.filename().string());
  return names;
}

std::string decompressed(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // Equality rules out trailing bytes and a second frame; for bytes that are not zstd the call
  // gives an error code, which does not match the size either.
  EXPECT_EQ(ZSTD_findFrameCompressedSize(bytes.data(), bytes.size()), bytes.size()) << "one zstd frame";
  // Relies on the frame header recording the content size. Without it zstd returns a huge
  // sentinel, and building the string would throw.
  std::string out(ZSTD_getFrameContentSize(bytes.data(), bytes.size()), '\0');
  EXPECT_FALSE(ZSTD_isError(ZSTD_decompress(out.data(), out.size(), bytes.data(), bytes.size())));
  return out;
}

std::vector<json::Value> documents(int count) {
  std::vector<json::Value> docs;
  for (int i = 0; i < count; ++i) docs.push_back(*json::parse(R"({"b":[1,2],"a":")" + std::to_string(i) + R"("})"));
  return docs;
}

struct Reports {
  std::vector<std::string> lines;
  LineSink sink() {
    // The sink captures this object, so a Reports must outlive every use of its sink. Each line is
    // copied because the view need not last beyond the call.
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
};

TEST(Spool, OpeningListsOurBatchesOldestFirstAndClearsPartialOnes) {
  TempDir dir;
  for (const char* name : {"a-3.zst", "17.zst", "x-.zst", "y-+.zst", "z-12a.zst", "w.tmp", "notes.txt"}) {
    touch(dir.path() / name, "12345");
  }
  auto spool = Spool::open(dir.path(), 1 << 20);
  ASSERT_TRUE(spool.has_value()) << spool.error().message;
  // '1' sorts before 'a', so the file with 17 traces comes first; with the 3 of the other, 20 are
  // waiting.
  EXPECT_THAT(listed(*spool), ElementsAre("17.zst", "a-3.zst"));
  EXPECT_EQ(spool->files().front().trace_count, 17u);
  EXPECT_EQ(spool->files().front().file_size, 5u);
  EXPECT_EQ(spool->waiting(), 20u);
  // Only the partial batch goes; files that are not ours stay untouched.
  EXPECT_THAT(names_in(dir.path()), ElementsAre("17.zst", "a-3.zst", "notes.txt", "x-.zst", "y-+.zst", "z-12a.zst"));
}

TEST(Spool, OpeningCreatesMissingDirectoriesAndReportsWhatItCannotUse) {
  TempDir dir;
  auto created = Spool::open(dir.path() / "store" / "cloud", 1 << 20);
  ASSERT_TRUE(created.has_value());
  EXPECT_TRUE(fs::is_directory(dir.path() / "store" / "cloud"));
  EXPECT_TRUE(created->empty());

  touch(dir.path() / "plain-file");
  auto refused = Spool::open(dir.path() / "plain-file", 1 << 20);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, SenderError::Kind::kSpool);
  EXPECT_THAT(refused.error().message, ::testing::HasSubstr("plain-file"));
}

TEST(Spool, AddWritesOneCompressedArrayUnderACountingName) {
  TempDir dir;
  auto spool = Spool::open(dir.path(), 1 << 20);
  ASSERT_TRUE(spool.has_value());
  Reports reports;
  ASSERT_TRUE(spool->add(documents(2), reports.sink()).has_value());
  ASSERT_TRUE(spool->add(documents(1), reports.sink()).has_value());

  const auto names = names_in(dir.path());
  ASSERT_EQ(names.size(), 2u);  // no ".tmp" left behind
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(\d{24}-0000000001-2\.zst)"))) << names[0];
  EXPECT_TRUE(std::regex_match(names[1], std::regex(R"(\d{24}-0000000002-1\.zst)"))) << names[1];
  EXPECT_THAT(listed(*spool), ElementsAre(names[0], names[1]));
  EXPECT_EQ(spool->files()[0].file_size, fs::file_size(dir.path() / names[0]));
  // documents() parses "b" before "a", yet the stored text has "a" first: the order of keys in the
  // input is not kept.
  EXPECT_EQ(decompressed(dir.path() / names[0]), R"([{"a":"0","b":[1,2]},{"a":"1","b":[1,2]}])");
  EXPECT_EQ(spool->waiting(), 3u);
  EXPECT_TRUE(reports.lines.empty());
}

TEST(Spool, EvictsOldestFilesOverTheLimitButNeverTheNewest) {
  TempDir dir;
  touch(dir.path() / "0-0-4.zst", std::string(100, 'x'));  // left by an earlier run
  auto spool = Spool::open(dir.path(), 1);                  // any file is over the limit
  ASSERT_TRUE(spool.has_value());
  Reports reports;

  ASSERT_TRUE(spool->add(documents(2), reports.sink()).has_value());
  // Evictions are counted in traces, not files: the one old file carried 4. The new batch stays
  // although it alone exceeds the limit of one byte.
  EXPECT_EQ(spool->evicted(), 4u);
  ASSERT_EQ(spool->files().size(), 1u);
  EXPECT_FALSE(fs::exists(dir.path() / "0-0-4.zst"));

  ASSERT_TRUE(spool->add(documents(3), reports.sink()).has_value());
  // The batch of 2 is no longer the newest, so it goes too: 4 + 2 = 6.
  EXPECT_EQ(spool->evicted(), 6u);
  EXPECT_EQ(spool->waiting(), 3u);
  EXPECT_EQ(names_in(dir.path()).size(), 1u);
  // Two evictions took place but only one line was reported.
  EXPECT_THAT(reports.lines,
              ElementsAre("quillbrook-agent: the cloud spool is full: the oldest traces are being dropped\n"));
}

TEST(Spool, KeepsEverythingWithinTheLimit) {
  TempDir dir;
  auto spool = Spool::open(dir.path(), 1 << 20);
  ASSERT_TRUE(spool.has_value());
  Reports reports;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(spool->add(documents(1), reports.sink()).has_value());
  EXPECT_EQ(spool->files().size(), 3u);
  EXPECT_EQ(spool->evicted(), 0u);
  EXPECT_TRUE(reports.lines.empty());
}

TEST(Spool, AFailedWriteAddsNothingAndSaysWhy) {
  TempDir dir;
  auto spool = Spool::open(dir.path() / "cloud", 1 << 20);
  ASSERT_TRUE(spool.has_value());
  // With its directory gone after a successful open, the spool cannot create the partial file, so
  // the error names a ".tmp" path.
  fs::remove_all(dir.path() / "cloud");
  Reports reports;
  const auto added = spool->add(documents(2), reports.sink());
  ASSERT_FALSE(added.has_value());
  EXPECT_THAT(added.error(), ::testing::HasSubstr(".tmp"));
  EXPECT_TRUE(spool->empty());
}

}  // namespace
}  // namespace qb::sender
