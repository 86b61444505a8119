// The console's files over a small UI of the tests' own (testdata/ui), embedded by the same build
// step as the program's.

#include "console/static_files.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "console/testing/answer_now.hpp"

namespace qb::console {
namespace test {
// Declared by hand here; the first test below compares what it returns with the files in
// testdata/ui.
std::span<const EmbeddedFile> fixture_files();
}  // namespace test
namespace {

namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;

const fs::path kFixture = fs::path(QB_TESTDATA) / "ui";

// Binary mode stops line-end translation, which would break byte comparisons on some platforms. A
// file that can't be opened gives an empty string rather than an error.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Two lower-case digits per byte, zero-padded (0x0a becomes "0a"), so a digest is 64 characters
// long.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

// Walks the fixture folder and the table separately, then compares names as whole lists: a
// missing, extra or misplaced entry fails, as does one in the wrong order.
TEST(EmbeddedFiles, TheBuildStepTakesEveryFileSortedWithItsDigestAndTime) {
  const auto table = test::fixture_files();
  std::vector<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(kFixture)) {
    // Directories are skipped, and generic_string writes "/" between components on any platform,
    // as the table's names do.
    if (entry.is_regular_file()) on_disk.push_back(fs::relative(entry.path(), kFixture).generic_string());
  }
  std::sort(on_disk.begin(), on_disk.end());
  std::vector<std::string> embedded;
  for (const EmbeddedFile& file : table) embedded.emplace_back(file.name);
  EXPECT_EQ(embedded, on_disk);  // sorted in byte order, as on_disk is

  for (const EmbeddedFile& file : table) {
    SCOPED_TRACE(file.name);
    const fs::path path = kFixture / file.name;
    const std::string bytes = file_bytes(path);
    EXPECT_EQ(file.bytes, bytes);  // binary bytes (NUL, 0xFF) included
    EXPECT_EQ(file.sha256, sha256_hex(bytes));
    // The epoch of file_clock is up to the implementation, so the time is converted to the system
    // clock before it is counted. The cast then drops the fraction: 1.9 s becomes 1.
    const auto written = std::chrono::file_clock::to_sys(fs::last_write_time(path));
    EXPECT_EQ(file.mtime, std::chrono::duration_cast<std::chrono::seconds>(written.time_since_epoch()).count());
  }
}

// find_asset's binary search would miss files in an unsorted table without any error. The order is
// checked here for the real table, whatever it holds; an empty one passes.
TEST(EmbeddedFiles, TheProgramsTableIsSortedForItsLookup) {
  const auto table = console_files();
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                             [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.name < b.name; }));
}

TEST(FindAsset, FindsExactNamesOnly) {
  const auto table = test::fixture_files();
  struct Case {
    const char* name;
    const char* file;  // nullptr: none
  };
  // "index.htm" and "index.html " differ from a real name by one character, so they test the
  // equality check after the search. "/index.html" is refused because dropping leading slashes is
  // static_answer's work. "assets" is a folder, and folders have no entries.
  const Case cases[] = {
      {"index.html", "index.html"},
      {"assets/sans-latin.woff2", "assets/sans-latin.woff2"},
      {"assets\\sans-latin.woff2", "assets/sans-latin.woff2"},
      {"LICENSE", "LICENSE"},
      {"license", nullptr},
      {"/index.html", nullptr},
      {"index.htm", nullptr},
      {"index.html ", nullptr},
      {"assets", nullptr},
      {"", nullptr},
      {"zzz", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = find_asset(table, c.name);
    if (c.file == nullptr) {
      EXPECT_FALSE(found.has_value());
    } else {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(*found, file_bytes(kFixture / c.file));
    }
  }
  // Over an empty table the search ends at once, and the end iterator must not be dereferenced.
  EXPECT_FALSE(find_asset({}, "index.html").has_value());
}

TEST(ContentType, ByTheLastComponentsExtensionIgnoringCase) {
  struct Case {
    const char* name;
    const char* type;
  };
  // Only the text after the last dot counts, so "quillbrook.min.css" is read as "css" and not as
  // "min.css".
  const Case cases[] = {
      {"index.html", "text/html"},
      {"quillbrook.min.css", "text/css"},
      {"quillbrook.min.js", "text/javascript"},
      {"assets/mono-latin.woff2", "font/woff2"},
      {"assets/logo.SVG", "image/svg+xml"},
      {"LICENSE", "application/octet-stream"},
      {".htaccess", "application/octet-stream"},   // a leading dot is no extension
      {"a.b/c", "application/octet-stream"},       // the dot is in a folder's name
      {"archive.unknownext", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(content_type_of(c.name), c.type);
  }
}

// Sends requests through a real Router with an empty route list and serve_static as its fallback,
// so the headers and the HEAD handling are tested as a client would get them.
class ServeStatic : public ::testing::Test {
 protected:
  ServeStatic()
      : pool_(1),
        router_({}, &no_api, &serve_static, ConsoleState{nullptr, pool_.get_executor(), test::fixture_files()},
                tracker_, false) {}

  static boost::asio::awaitable<Answer> no_api(RouteRequest /*request*/) { co_return not_found(); }

  // 11 is Beast's number for HTTP/1.1.
  http::Response send(bhttp::verb method, std::string target) {
    http::Request request{method, target, 11};
    request.set(bhttp::field::host, "127.0.0.1:8765");
    return test::answer_now(router_, std::move(request));
  }

  // Members are built in declaration order, and router_ takes this pool's executor and tracker_ in
  // its constructor, so both must stay above it.
  boost::asio::thread_pool pool_;
  protocol::ActivityTracker tracker_;
  Router router_;
};

// A second copy, since the constant in static_files.cpp has internal linkage; a change of the
// policy has to be made in both places.
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

TEST_F(ServeStatic, AnswersEachPathFromTheTable) {
  struct Case {
    const char* target;
    const char* file;  // the file whose bytes are served
    const char* type;
    std::string_view cache;
  };
  // The cache column follows the name served and the query's first two characters. "?v=" with no
  // value is still immutable, while "?x=1&v=2" is not. A missing name under "assets/" gets
  // no-cache, because by then the name has become index.html.
  const Case cases[] = {
      {"/", "index.html", "text/html", "no-cache"},
      {"/index.html", "index.html", "text/html", "no-cache"},
      {"/quillbrook.min.js?v=0123456789", "quillbrook.min.js", "text/javascript", kImmutable},
      {"/quillbrook.min.js?v=", "quillbrook.min.js", "text/javascript", kImmutable},
      {"/quillbrook.min.js", "quillbrook.min.js", "text/javascript", "no-cache"},
      {"/quillbrook.min.css?v=42", "quillbrook.min.css", "text/css", kImmutable},
      {"/assets/sans-latin.woff2", "assets/sans-latin.woff2", "font/woff2", kImmutable},
      {"/assets/mono-latin.woff2?x=1", "assets/mono-latin.woff2", "font/woff2", kImmutable},
      {"/assets\\sans-latin.woff2", "assets/sans-latin.woff2", "font/woff2", kImmutable},
      {"//widget.min.js", "widget.min.js", "text/javascript", "no-cache"},
      {"///widget.min.js?v=1", "widget.min.js", "text/javascript", kImmutable},
      {"/LICENSE", "LICENSE", "application/octet-stream", "no-cache"},
      {"/assets/logo.SVG", "assets/logo.SVG", "image/svg+xml", kImmutable},
      // Every path that names no file loads the page, whose links live in the fragment.
      {"/t/ABC", "index.html", "text/html", "no-cache"},
      {"/some/deep/path", "index.html", "text/html", "no-cache"},
      {"/assets/missing.woff2", "index.html", "text/html", "no-cache"},
      {"/api", "index.html", "text/html", "no-cache"},
      // Not percent-decoded: no file has the encoded name.
      {"/quillbrook%2Emin.js", "index.html", "text/html", "no-cache"},
      {"/index%2Ehtml", "index.html", "text/html", "no-cache"},
      {"/..%2Findex.html", "index.html", "text/html", "no-cache"},
      {"/../LICENSE", "index.html", "text/html", "no-cache"},
      {"/assets/../LICENSE", "index.html", "text/html", "no-cache"},
      // Only a query that begins with "v=" counts as versioned.
      {"/index.html?v", "index.html", "text/html", "no-cache"},
      {"/quillbrook.min.js?x=1&v=2", "quillbrook.min.js", "text/javascript", "no-cache"},
      {"/quillbrook.min.js?V=2", "quillbrook.min.js", "text/javascript", "no-cache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const http::Response res = send(bhttp::verb::get, c.target);
    EXPECT_EQ(res.result_int(), 200U);
    EXPECT_EQ(res[bhttp::field::content_type], c.type);
    EXPECT_EQ(res[bhttp::field::cache_control], c.cache);
    EXPECT_EQ(res.body(), file_bytes(kFixture / c.file));
    EXPECT_TRUE(res.body().is_borrowed());  // served from the table, not copied
    // The sum is zero only if neither header is present.
    EXPECT_EQ(res.count(bhttp::field::etag) + res.count(bhttp::field::last_modified), 0U);
  }
}

TEST_F(ServeStatic, EveryMethodIsAnsweredLikeGetAndHeadWithoutTheBody) {
  // The GET answer is the yardstick for the other methods, so the loop compares responses and
  // needs no expected text of its own.
  const http::Response get = send(bhttp::verb::get, "/widget.min.js");
  for (const bhttp::verb method : {bhttp::verb::post, bhttp::verb::put, bhttp::verb::delete_, bhttp::verb::options}) {
    SCOPED_TRACE(bhttp::to_string(method));
    const http::Response res = send(method, "/widget.min.js");
    EXPECT_EQ(res.result_int(), 200U);
    EXPECT_EQ(res[bhttp::field::content_type], get[bhttp::field::content_type]);
    EXPECT_EQ(res.body(), get.body().view());
  }
  const http::Response head = send(bhttp::verb::head, "/widget.min.js");
  EXPECT_EQ(head.result_int(), 200U);
  EXPECT_EQ(head[bhttp::field::content_type], "text/javascript");
  // HEAD must announce the length GET would send although its own body is empty.
  EXPECT_EQ(head[bhttp::field::content_length], std::to_string(get.body().size()));
  EXPECT_EQ(head.body(), "");
}

// Calls static_answer directly with an empty table. "/" goes straight to the page lookup, the
// other paths miss once before it, and all four end in the same 404.
TEST(ServeStaticWithoutUi, PagesSayTheUiIsNotInstalled) {
  for (const char* path : {"/", "/index.html", "/t/ABC", "/widget.min.js"}) {
    SCOPED_TRACE(path);
    const Answer answer = static_answer({}, path, "");
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(answer.body, "UI is not installed: run scripts/ui and rebuild");
  }
}

}  // namespace
}  // namespace qb::console
