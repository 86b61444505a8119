/*
 * Exercises recording from the bare text up to real files. Tables of cases check the text and path
 * rules without touching the disk; the last test decodes whole traces, so that id and JSON come
 * from one document, and writes them under a temporary directory. Its steps share that directory,
 * and the second write relies on the first one's file being there.
 */
#include "cli/record_file.hpp"

#include <gtest/gtest.h>

#include "base/temp_dir.hpp"
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "protocol/decode_batch.hpp"

namespace qb::cli {
namespace {

namespace fs = std::filesystem;

// Reads in binary so the bytes compare exactly; a file that cannot be opened gives an empty
// string.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Wraps the one element in brackets because decode_batch takes an array. EXPECT is used since
// ASSERT cannot leave a function that returns a value; after a failed decode the caller gets a
// default trace.
protocol::ReceivedTrace received(std::string_view element) {
  auto traces = protocol::decode_batch("[" + std::string(element) + "]");
  EXPECT_TRUE(traces.has_value()) << traces.error().message;
  return traces ? std::move(traces->front()) : protocol::ReceivedTrace{};
}

TEST(RecordText, IsTheDocumentPrettyWithSortedKeysAndANewline) {
  struct Case {
    const char* name;
    std::string json;
    std::string want;
  };
  const Case cases[] = {
      {"keys sorted at every level, two spaces per level",
       R"({"id":"A","spans":[],"attrs":{"b":1,"a":true}})",
       "{\n  \"attrs\": {\n    \"a\": true,\n    \"b\": 1\n  },\n  \"id\": \"A\",\n  \"spans\": []\n}\n"},
      {"a repeated key keeps its last value", R"({"k":1,"k":2})", "{\n  \"k\": 2\n}\n"},
      {"floats keep a fraction, integers stay integers", R"({"a":1e2,"b":-3,"c":0.5})",
       "{\n  \"a\": 100.0,\n  \"b\": -3,\n  \"c\": 0.5\n}\n"},
      {"escapes: quote, backslash, named controls, other controls in lowercase hex; '/' and UTF-8 raw",
       R"({"s":"\"\\\b\f\n\r\t\u001F/é"})", "{\n  \"s\": \"\\\"\\\\\\b\\f\\n\\r\\t\\u001f/é\"\n}\n"},
      {"arrays of objects, empty containers inline", R"([{"z":{},"y":[1,[]]}])",
       "[\n  {\n    \"y\": [\n      1,\n      []\n    ],\n    \"z\": {}\n  }\n]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = record_text(c.json);
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, c.want);
  }
  // Input cut off after the colon must give an error, not a partial text.
  EXPECT_FALSE(record_text(R"({"a":)").has_value());
}

TEST(RecordFilePath, KeepsEveryFileInsideTheDirectory) {
  const fs::path dir = "/records";
  struct Case {
    std::string id;
    bool plain;
  };
  // The NUL case passes its length, 3, because a plain literal would end at the NUL and leave the
  // valid id "a".
  const Case cases[] = {
      {"01J0ABCDEFGHJKMNPQRSTVWXYZ", true},
      {"..hidden", true},
      {"a.b", true},
      {"", false},
      {".", false},
      {"..", false},
      {"../escape", false},
      {"a/b", false},
      {"/etc/passwd", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto path = record_file_path(dir, c.id);
    EXPECT_EQ(path.has_value(), c.plain);
    if (path) {
      EXPECT_EQ(path->parent_path(), dir);
      EXPECT_EQ(path->filename().string(), c.id + ".json");
    }
  }
}

TEST(RecordTrace, WritesOrReplacesTheFileAndReportsWhatItCannotWrite) {
  const base::TempDir scratch;
  const fs::path dir = scratch.path() / "rec";
  // The directory must exist beforehand: record_trace does not create it, as the last case below
  // shows.
  fs::create_directories(dir);

  ASSERT_TRUE(record_trace(dir, received(R"({"id":"T1","kind":"http","name":"a","start":1})")).has_value());
  // Same id, but other values and key order: the file must hold only "b" and 2, with the keys
  // sorted again.
  ASSERT_TRUE(record_trace(dir, received(R"({"name":"b","id":"T1","kind":"http","start":2})")).has_value());
  EXPECT_EQ(file_text(dir / "T1.json"),
            "{\n  \"id\": \"T1\",\n  \"kind\": \"http\",\n  \"name\": \"b\",\n  \"start\": 2\n}\n")
      << "a trace id seen again replaces its file";

  auto escaping = record_trace(dir, received(R"({"id":"../T2","kind":"http","name":"a","start":1})"));
  ASSERT_FALSE(escaping.has_value());
  EXPECT_EQ(escaping.error(),
            "quillbrook-agent: can't record " + (dir / "../T2.json").string() + ": the trace id is not a plain file name");
  // From "rec", the id "../T2" would land one level up, so that is where a stray file is looked
  // for.
  EXPECT_FALSE(fs::exists(scratch.path() / "T2.json"));

  // The JSON escape decodes to a real NUL byte in the id, which the message shows as "a?b".
  auto nul = record_trace(dir, received(R"({"id":"a\u0000b","kind":"http","name":"a","start":1})"));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error(),
            "quillbrook-agent: can't record " + (dir / "a?b.json").string() + ": the trace id is not a plain file name");

  // Never created, so the id passes the check and it is the write that fails.
  const fs::path gone = scratch.path() / "gone";
  auto missing = record_trace(gone, received(R"({"id":"T3","kind":"http","name":"a","start":1})"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "quillbrook-agent: can't record " + (gone / "T3.json").string() +
                                 ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qb::cli
